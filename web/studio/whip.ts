// WebRTC push over WHIP: the offer goes by HTTP to an ingest server (directly,
// or through the cloud agent's signalling proxy for "webrtc://" targets), the
// answer comes back, and the peer connection's progress becomes fixed texts.

/** The outside live-streaming service's WHIP ingest, for "webrtc://" targets. */
export const CLOUD_WHIP_ENDPOINT = 'https://webrtcpush.tlivecloud.com/webrtc/v2/whip';
export const STUN_SERVERS: RTCIceServer[] = [
  { urls: 'stun:stun.cloudflare.com:3478' },
  { urls: 'stun:stun.l.google.com:19302' },
];
export const VP8_FALLBACK_NOTE = 'SRS 转 RTMP 需 H264';

const PROXY_SUFFIX = '/stream/whip';
const MAX_VIDEO_BITRATE = 1_500_000;

export type WhipPhase = 'connecting' | 'live' | 'reconnecting' | 'failed' | 'stopped';
export type WhipCodec = 'unknown' | 'h264' | 'vp8';

export interface WhipStatus {
  phase: WhipPhase;
  codec: WhipCodec;
  message: string;
  startedAt: number | null;
}

export interface WhipTarget {
  url: string;
  bearer: string;
}

export interface PushHandle {
  stop(): void;
}

export function parseWhipTarget(text: string | null | undefined): WhipTarget | null {
  const trimmed = String(text ?? '').trim();
  return trimmed.startsWith('webrtc://') ? { url: CLOUD_WHIP_ENDPOINT, bearer: trimmed } : null;
}

export function peerPhase(connection: string, ice: string): WhipPhase {
  if (connection === 'closed') return 'stopped';
  if (connection === 'failed' || ice === 'failed') return 'failed';
  if (connection === 'disconnected' || ice === 'disconnected') return 'reconnecting';
  if (connection === 'connected') return 'live';
  return 'connecting';
}

const PHASE_TEXT: Record<string, string> = {
  live: '推流中（WebRTC）',
  reconnecting: '连接波动，恢复中…',
  failed: 'WebRTC 连接失败（请检查网络与 SRS 安全组后手动重试）',
  stopped: '已停止',
};

export function whipStatusText(phase: string, codec: string): string {
  const base = PHASE_TEXT[phase] ?? '正在建立 WebRTC 连接…';
  if (codec === 'vp8' && phase !== 'stopped' && phase !== 'failed') {
    return `${base}（VP8 回落：${VP8_FALLBACK_NOTE}，无法转 RTMP）`;
  }
  return base;
}

function splitLines(sdp: string): { text: string; cr: boolean }[] {
  return sdp
    .split('\n')
    .map((line) => (line.endsWith('\r') ? { text: line.slice(0, -1), cr: true } : { text: line, cr: false }));
}

export function preferH264InSdp(sdp: string): { sdp: string; hadH264: boolean } {
  const lines = splitLines(sdp);
  const names = new Map<string, string>();
  for (const { text } of lines) {
    const m = /^a=rtpmap:(\d+)\s+([^\s/]+)/.exec(text);
    if (m) names.set(m[1], m[2].toUpperCase());
  }
  let hadH264 = false;
  for (const line of lines) {
    if (!line.text.startsWith('m=video')) continue;
    const fields = line.text.split(' ');
    const types = fields.slice(3);
    const h264 = types.filter((t) => names.get(t) === 'H264');
    if (!h264.length) continue;
    hadH264 = true;
    line.text = [...fields.slice(0, 3), ...h264, ...types.filter((t) => names.get(t) !== 'H264')].join(' ');
  }
  return { sdp: lines.map((l) => l.text + (l.cr ? '\r' : '')).join('\n'), hadH264 };
}

export function offerVideoCodec(sdp: string): WhipCodec {
  const lines = sdp.split('\n').map((l) => l.replace(/\r$/, ''));
  const video = lines.find((l) => l.startsWith('m=video'));
  const pt = video?.split(' ')[3];
  if (!pt) return 'unknown';
  const rtpmap = lines.find((l) => l.startsWith(`a=rtpmap:${pt} `));
  const name = rtpmap?.split(/\s+/)[1]?.split('/')[0]?.toUpperCase();
  if (name === 'H264') return 'h264';
  if (name === 'VP8') return 'vp8';
  return 'unknown';
}

export function orderCodecsH264First(mimeTypes: string[]): { ordered: string[]; hasH264: boolean } {
  const isH264 = (m: string) => m.toLowerCase().includes('h264');
  const first = mimeTypes.filter(isH264);
  return { ordered: [...first, ...mimeTypes.filter((m) => !isH264(m))], hasH264: first.length > 0 };
}

export function resolveResourceUrl(location: string | null | undefined, base: string): string | null {
  if (!location) return null;
  try {
    return new URL(location, base).href;
  } catch {
    return null;
  }
}

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(String(e));
}

// Codec preferences keep the offer as the browser wrote it; only when they
// cannot be set is the SDP rewritten.
function trySetH264Preference(transceiver: RTCRtpTransceiver): boolean {
  try {
    const caps = typeof RTCRtpSender !== 'undefined' ? RTCRtpSender.getCapabilities?.('video') : null;
    if (!caps?.codecs?.length || typeof transceiver.setCodecPreferences !== 'function') return false;
    const isH264 = (c: RTCRtpCodec) => c.mimeType.toLowerCase().includes('h264');
    transceiver.setCodecPreferences([
      ...caps.codecs.filter(isH264),
      ...caps.codecs.filter((c) => !isH264(c)),
    ]);
    return true;
  } catch {
    return false;
  }
}

async function exchange(
  whipUrl: string,
  sdp: string,
  bearer: string,
): Promise<{ answer: string; resource: string | null }> {
  if (whipUrl.endsWith(PROXY_SUFFIX)) {
    const res = await fetch(whipUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ bearer, sdp }),
    });
    let reply: { code?: unknown; message?: unknown; data?: { sdp?: unknown } } | null = null;
    try {
      reply = await res.json();
    } catch {
      reply = null;
    }
    if (!res.ok || reply?.code !== 0) {
      const message = reply && typeof reply.message === 'string' && reply.message ? `：${reply.message}` : '';
      throw new Error(`WHIP 代理握手失败 HTTP ${res.status}${message}`);
    }
    return { answer: String(reply.data?.sdp ?? ''), resource: null };
  }
  const headers: Record<string, string> = { 'Content-Type': 'application/sdp' };
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const res = await fetch(whipUrl, { method: 'POST', headers, body: sdp });
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).slice(0, 200);
    throw new Error(`WHIP 握手失败 HTTP ${res.status}${text ? `：${text}` : ''}`);
  }
  return { answer: await res.text(), resource: resolveResourceUrl(res.headers.get('Location'), whipUrl) };
}

export async function startWhipPush(
  stream: MediaStream,
  whipUrl: string,
  onStatus?: ((s: WhipStatus) => void) | null,
  iceServer?: RTCIceServer | null,
  bearer?: string | null,
): Promise<PushHandle> {
  if (typeof RTCPeerConnection === 'undefined') throw new Error('当前环境不支持 WebRTC（RTCPeerConnection）');
  const video = stream.getVideoTracks()[0];
  if (!video) throw new Error('缺少视频轨，无法推流');
  const audio = stream.getAudioTracks()[0] ?? null;

  const status: WhipStatus = {
    phase: 'connecting',
    codec: 'unknown',
    message: whipStatusText('connecting', 'unknown'),
    startedAt: null,
  };
  const report = () => onStatus?.({ ...status });

  const pc = new RTCPeerConnection({
    iceServers: iceServer ? [...STUN_SERVERS, iceServer] : [...STUN_SERVERS],
  });
  let resource: string | null = null;
  let stopped = false;
  try {
    const videoTx = pc.addTransceiver(video, { direction: 'sendonly', streams: [stream] });
    try {
      video.contentHint = 'motion';
    } catch {
      // the hint is advisory
    }
    if (audio) pc.addTransceiver(audio, { direction: 'sendonly', streams: [stream] });
    else pc.addTransceiver('audio', { direction: 'sendonly' });

    try {
      const params = videoTx.sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
      params.encodings[0].maxBitrate = MAX_VIDEO_BITRATE;
      videoTx.sender.setParameters(params).catch(() => undefined);
    } catch {
      // a web view that refuses the cap still pushes
    }

    const preferred = trySetH264Preference(videoTx);
    const offer = await pc.createOffer();
    let sdp = offer.sdp ?? '';
    const rewritten = !preferred ? preferH264InSdp(sdp) : null;
    if (rewritten && rewritten.sdp !== sdp) {
      try {
        await pc.setLocalDescription({ type: 'offer', sdp: rewritten.sdp });
        sdp = rewritten.sdp;
      } catch {
        await pc.setLocalDescription(offer);
      }
    } else {
      await pc.setLocalDescription(offer);
    }
    sdp = pc.localDescription?.sdp || sdp;
    status.codec = offerVideoCodec(sdp);
    status.message = whipStatusText('connecting', status.codec);
    report();

    const { answer, resource: location } = await exchange(whipUrl, sdp, bearer ?? '');
    resource = location;
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
  } catch (e) {
    try {
      pc.close();
    } catch {
      // closing is best effort
    }
    throw asError(e);
  }

  const onChange = () => {
    if (stopped) return;
    status.phase = peerPhase(pc.connectionState, pc.iceConnectionState);
    status.message = whipStatusText(status.phase, status.codec);
    if (status.phase === 'live' && status.startedAt === null) status.startedAt = Date.now();
    report();
  };
  pc.addEventListener('connectionstatechange', onChange);
  pc.addEventListener('iceconnectionstatechange', onChange);
  report();

  return {
    stop() {
      if (stopped) return;
      stopped = true;
      status.phase = 'stopped';
      status.message = whipStatusText('stopped', status.codec);
      report();
      try {
        pc.close();
      } catch {
        // closing is best effort
      }
      if (resource) fetch(resource, { method: 'DELETE' }).catch(() => undefined);
    },
  };
}
