// Small stand-ins for the browser's media, socket and worker objects, for the
// studio's transport tests. Each records what the code under test did to it.

export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static instances: FakeWebSocket[] = [];

  readyState = FakeWebSocket.CONNECTING;
  binaryType = 'blob';
  bufferedAmount = 0;
  sent: unknown[] = [];
  closeCalls = 0;
  onopen: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;

  constructor(public url: string) {
    FakeWebSocket.instances.push(this);
  }
  send(data: unknown) {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error('not open');
    // Copy a view's bytes: the sender may reuse its buffer, as a real socket allows.
    this.sent.push(data instanceof Uint8Array ? data.slice() : data);
  }
  close() {
    this.closeCalls++;
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    queueMicrotask(() => this.onclose?.({}));
  }
  // Driven by the test:
  open() {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.({});
  }
  fail() {
    this.onerror?.({});
    this.dropByPeer();
  }
  dropByPeer() {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.({});
  }
  receive(data: unknown) {
    this.onmessage?.({ data });
  }
  static last(): FakeWebSocket {
    return FakeWebSocket.instances[FakeWebSocket.instances.length - 1];
  }
}

export class FakeWorker {
  static instances: FakeWorker[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  terminated = false;
  constructor(public url: string) {
    FakeWorker.instances.push(this);
  }
  terminate() {
    this.terminated = true;
  }
  tick() {
    if (!this.terminated) this.onmessage?.({ data: 0 });
  }
}

export class FakeTrack extends EventTarget {
  readyState: 'live' | 'ended' = 'live';
  stopped = 0;
  constructor(public kind: 'audio' | 'video') {
    super();
  }
  stop() {
    this.stopped++;
    this.readyState = 'ended';
  }
  end() {
    this.readyState = 'ended';
    this.dispatchEvent(new Event('ended'));
  }
}

export class FakeMediaStream {
  tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks];
  }
  getTracks() {
    return [...this.tracks];
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video');
  }
}

export class FakeNode {
  connectedTo: FakeNode[] = [];
  disconnected = 0;
  gain = { value: 1 };
  onaudioprocess: ((e: unknown) => void) | null = null;
  port = {
    messages: [] as { data: unknown; transfer?: unknown[] }[],
    postMessage: (_d: unknown, _t?: unknown[]) => {},
  };
  constructor(
    public kind: string,
    public extra: Record<string, unknown> = {},
  ) {
    this.port.postMessage = (data, transfer) => {
      this.port.messages.push({ data, transfer });
    };
  }
  connect(node: FakeNode) {
    this.connectedTo.push(node);
    return node;
  }
  disconnect() {
    this.disconnected++;
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  static withWorklet = false;
  static failModule: Error | null = null;
  nodes: FakeNode[] = [];
  closed = 0;
  destination = new FakeNode('output');
  audioWorklet?: { modules: string[]; addModule(url: string): Promise<void> };
  outputTrack: FakeTrack | null = new FakeTrack('audio');
  constructor(public options: { sampleRate?: number } = {}) {
    FakeAudioContext.instances.push(this);
    if (FakeAudioContext.withWorklet) {
      const modules: string[] = [];
      this.audioWorklet = {
        modules,
        addModule: async (url: string) => {
          if (FakeAudioContext.failModule) throw FakeAudioContext.failModule;
          modules.push(url);
        },
      };
    }
  }
  private add(node: FakeNode) {
    this.nodes.push(node);
    return node;
  }
  createMediaStreamSource(stream: unknown) {
    return this.add(new FakeNode('source', { stream }));
  }
  createMediaStreamDestination() {
    const node = this.add(new FakeNode('destination'));
    const track = this.outputTrack;
    (node as unknown as { stream: FakeMediaStream }).stream = new FakeMediaStream(track ? [track] : []);
    return node;
  }
  createScriptProcessor(size: number, inputs: number, outputs: number) {
    return this.add(new FakeNode('processor', { size, inputs, outputs }));
  }
  createGain() {
    return this.add(new FakeNode('gain'));
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    this.closed++;
    return this.closed > 1 ? Promise.reject(new Error('already closed')) : Promise.resolve();
  }
  static last(): FakeAudioContext {
    return FakeAudioContext.instances[FakeAudioContext.instances.length - 1];
  }
  static reset() {
    FakeAudioContext.instances = [];
    FakeAudioContext.withWorklet = false;
    FakeAudioContext.failModule = null;
  }
}

export class FakeAudioWorkletNode extends FakeNode {
  constructor(
    public context: unknown,
    public name: string,
    public options: unknown,
  ) {
    super('worklet');
    (context as FakeAudioContext).nodes.push(this);
  }
}

/** A canvas whose 2D context answers image data filled with `fill`. */
export function fakeCanvas(width: number, height: number, fill = 7, withContext = true) {
  const stream = new FakeMediaStream([new FakeTrack('video')]);
  return {
    width,
    height,
    captured: [] as number[],
    getContext: () =>
      withContext
        ? {
            getImageData: (_x: number, _y: number, w: number, h: number) => ({
              data: new Uint8ClampedArray(w * h * 4).fill(fill),
            }),
          }
        : null,
    captureStream(fps: number) {
      this.captured.push(fps);
      return stream;
    },
    stream,
  };
}
