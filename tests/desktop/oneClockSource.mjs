// A camera and a microphone that keep one clock, for judging sound against
// picture by content. Installed into the page over the debugging protocol,
// it answers the studio's getUserMedia with
//   - a microphone track from an AudioContext's stream destination, beeping
//     (1 kHz, 40 ms) at whole seconds of that context's own time, each beep
//     started on the audio thread at its exact sample frame; and
//   - a camera track of 640 x 360 I420 pictures, 30 a second like a real
//     camera's, whose brightness is a function of that same context's time:
//     dark, rising evenly from black to white over the 200 ms around each
//     beep's time, white for 200 ms, dark again.
// A picture's brightness therefore says which instant of the audio clock it
// shows, to about a millisecond, whichever of the 15 pictures a second the
// studio happens to take: reading the pushed stream needs no second clock
// and is not limited to the picture rate.
//
// The page's main thread reads the audio clock as `currentTime`, which moves
// once per rendered buffer. Each picture is drawn for the audio time mapped
// from the page's clock through the largest lead seen over the last second
// (`currentTime` read just after it moved), the same way the push places its
// sound; the mapping's largest step is logged so a run can show how exact it was.
//
// What the studio's mix receives of the microphone is heard too: the engine
// carries a track into another audio context through a buffer of its own,
// which, when the machine is busy, can run dry in the middle of a beep and
// put a few ms of silence there before any of the studio's code has the
// sound. The microphone's node in the mix's context is also connected to a
// track of that context, read block by block as it comes.

/** The ramp of brightness: it rises over RAMP_S centred on each beep's time, then holds HOLD_S. */
export const RAMP_S = 0.2;
export const HOLD_S = 0.2;
export const BEEP_HZ = 1000;
export const BEEP_S = 0.04;

/**
 * Installs the source in `page`; from then on the page's getUserMedia
 * answers with it. Beeps come `delayMs` after the picture's mid-ramp (0 for
 * a source in step), every other one `alternateMs` later still: known
 * delays that the reading of the pushed stream must find again.
 */
export function installOneClockSource(page, { delayMs = 0, alternateMs = 0 } = {}) {
  return page.evaluate(
    (delayS, alternateS, RAMP_S, HOLD_S, BEEP_HZ, BEEP_S) => {
      const W = 640;
      const H = 360;
      const FPS = 30;
      const context = new AudioContext({ sampleRate: 48000 });
      const destination = context.createMediaStreamDestination();
      const microphone = destination.stream.getAudioTracks()[0];
      // costMs: the page's thread time the source's own work took, which is
      // the source's and not the application's.
      const log = {
        pictures: 0,
        late: 0,
        beeps: [],
        leadStepMs: 0,
        generator: true,
        errors: [],
        costMs: 0,
        sinceMs: performance.now(),
      };
      window.__oneClock = log;

      // The page's time of the audio clock: the largest lead seen over the last
      // second, short enough to follow an audio clock that loses time.
      const leads = [];
      const sampleLead = () => {
        const now = performance.now();
        leads.push({ at: now, lead: context.currentTime * 1000 - now });
        while (leads.length > 1 && leads[0].at < now - 1000) leads.shift();
      };
      const maxLead = () => {
        let lead = -Infinity;
        for (const l of leads) lead = Math.max(lead, l.lead);
        return lead;
      };
      let lastLead = null;
      const audioNow = () => {
        const lead = maxLead();
        // How far the mapping moved from one picture to the next: how exactly
        // the pictures followed the audio clock.
        if (lastLead !== null) log.leadStepMs = Math.max(log.leadStepMs, Math.abs(lead - lastLead));
        lastLead = lead;
        return (performance.now() + lead) / 1000;
      };

      // Beeps at whole seconds of the audio clock, scheduled a few ahead.
      let nextBeep = 0;
      const scheduleBeeps = () => {
        if (context.state !== 'running') return;
        if (nextBeep === 0) nextBeep = Math.ceil(context.currentTime) + 1;
        while (nextBeep < context.currentTime + 3) {
          const at = nextBeep + delayS + (log.beeps.length % 2 ? alternateS : 0);
          const tone = context.createOscillator();
          tone.frequency.value = BEEP_HZ;
          const gain = context.createGain();
          gain.gain.value = 0.5;
          tone.connect(gain).connect(destination);
          tone.start(at);
          tone.stop(at + BEEP_S);
          // Where the page's clock has the beep and its picture's mid-ramp.
          log.beeps.push({ at, pageMs: at * 1000 - maxLead(), centrePageMs: nextBeep * 1000 - maxLead() });
          nextBeep += 1;
        }
      };

      // Brightness (0..1) of the picture at audio time `s`.
      const level = (s) => {
        if (nextBeep === 0) return 0;
        const d = s - Math.round(s);
        if (d < -RAMP_S / 2) return 0;
        if (d < RAMP_S / 2) return (d + RAMP_S / 2) / RAMP_S;
        return d < RAMP_S / 2 + HOLD_S ? 1 : 0;
      };

      const luma = W * H;
      const chroma = (W / 2) * (H / 2);
      let camera;
      let writePicture;
      if (typeof MediaStreamTrackGenerator === 'function' && typeof VideoFrame === 'function') {
        const generator = new MediaStreamTrackGenerator({ kind: 'video' });
        const writer = generator.writable.getWriter();
        const planes = new Uint8Array(luma + 2 * chroma);
        let writing = false;
        writePicture = (y, n) => {
          if (writing) {
            log.late++;
            return;
          }
          planes.fill(y, 0, luma);
          planes.fill(128, luma);
          // A grey block moving along the top rows: every picture differs
          // from the one before, as a camera's do.
          const x0 = (n * 8) % (W - 32);
          for (let row = 0; row < 24; row++) planes.fill(128, row * W + x0, row * W + x0 + 32);
          const frame = new VideoFrame(planes, {
            format: 'I420',
            codedWidth: W,
            codedHeight: H,
            timestamp: Math.round(performance.now() * 1000),
          });
          writing = true;
          writer
            .write(frame)
            .catch((e) => log.errors.push(String(e)))
            .finally(() => (writing = false));
        };
        camera = generator;
      } else {
        // An engine without track generators: a canvas stream, drawn per picture.
        log.generator = false;
        const canvas = document.createElement('canvas');
        canvas.width = W;
        canvas.height = H;
        const g = canvas.getContext('2d');
        camera = canvas.captureStream(0).getVideoTracks()[0];
        writePicture = (y, n) => {
          const v = Math.round(((y - 16) * 255) / 219);
          g.fillStyle = `rgb(${v},${v},${v})`;
          g.fillRect(0, 0, W, H);
          g.fillStyle = 'rgb(128,128,128)';
          g.fillRect((n * 8) % (W - 32), 0, 32, 24);
          camera.requestFrame();
        };
      }

      // One timer for the pictures and the clock readings, in a worker so
      // that it keeps its pace when the page is hidden (as the studio's own).
      const ticker = new Worker(
        URL.createObjectURL(
          new Blob(['setInterval(function(){postMessage(0)},4)'], { type: 'text/javascript' }),
        ),
      );
      let nextPicture = 0;
      ticker.onmessage = () => {
        const began = performance.now();
        sampleLead();
        scheduleBeeps();
        if (began >= nextPicture) {
          nextPicture = Math.max(nextPicture + 1000 / FPS, began);
          const y = Math.round(16 + 219 * level(audioNow()));
          writePicture(y, log.pictures++);
        }
        log.costMs += performance.now() - began;
      };

      // What the mix's context receives of the microphone: its first channel
      // as 16-bit samples, and for each block read, the count of samples so
      // far and when the page had them.
      // Quieter than the beeps by far (they peak at half the full scale).
      const LOUD = 1000;
      const heard = { chunks: [], blocks: [], count: 0 };
      window.__oneClockHeard = heard;
      const hear = async (mixContext, node) => {
        const tap = mixContext.createMediaStreamDestination();
        node.connect(tap);
        const track = tap.stream.getAudioTracks()[0];
        // Room for seconds of blocks: none is dropped while the page is busy.
        const reader = new MediaStreamTrackProcessor({ track, maxBufferSize: 1000 }).readable.getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done || !value) return;
          const receivedMs = performance.now();
          try {
            if (value.sampleRate !== 48000) continue;
            const n = value.numberOfFrames;
            const float = value.format.startsWith('f32');
            const step = value.format.endsWith('-planar') ? 1 : value.numberOfChannels;
            const bytes = value.allocationSize({ planeIndex: 0 });
            const plane = float ? new Float32Array(bytes / 4) : new Int16Array(bytes / 2);
            value.copyTo(plane, { planeIndex: 0 });
            const samples = new Int16Array(n);
            for (let i = 0; i < n; i++)
              samples[i] = float
                ? Math.round(Math.max(-1, Math.min(1, plane[i * step])) * 32767)
                : plane[i * step];
            // Only blocks with sound in them are kept (the reading finds
            // beeps and nothing else): a push of minutes would otherwise hold
            // every block, and the page's collections of them would count
            // against the application's processor time.
            if (samples.some((s) => s >= LOUD || s <= -LOUD)) heard.chunks.push([heard.count, samples]);
            heard.count += n;
            heard.blocks.push(heard.count, receivedMs);
          } finally {
            value.close();
            log.costMs += performance.now() - receivedMs;
          }
        }
      };
      const createSource = AudioContext.prototype.createMediaStreamSource;
      AudioContext.prototype.createMediaStreamSource = function (stream) {
        const node = createSource.call(this, stream);
        const ours = stream.getAudioTracks().some((t) => t.id === microphone.id);
        if (ours && this !== context && typeof MediaStreamTrackProcessor === 'function')
          hear(this, node).catch((e) => log.errors.push(String(e)));
        return node;
      };

      // When the push's socket opened: the push's clock starts then.
      const Socket = window.WebSocket;
      window.WebSocket = function (...args) {
        const socket = new Socket(...args);
        socket.addEventListener('open', () => (log.socketOpenedMs = performance.now()));
        return socket;
      };
      window.WebSocket.prototype = Socket.prototype;
      Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });

      const devices = navigator.mediaDevices;
      devices.getUserMedia = async (constraints) => {
        await context.resume();
        const tracks = [];
        if (constraints?.video) tracks.push(camera);
        if (constraints?.audio) tracks.push(microphone);
        return new MediaStream(tracks);
      };
    },
    delayMs / 1000,
    alternateMs / 1000,
    RAMP_S,
    HOLD_S,
    BEEP_HZ,
    BEEP_S,
  );
}

/**
 * What the source logged: pictures made, pictures it had to skip, beeps
 * scheduled (audio s, and the page's time of the beep and of its picture's
 * mid-ramp), the clock mapping's largest step (ms), when the push's
 * socket opened (the page's time), and the page's thread time its own work
 * took (`costMs`) from `sinceMs` to `readMs`.
 */
export const sourceLog = (page) => page.evaluate(() => ({ ...window.__oneClock, readMs: performance.now() }));

/**
 * What the studio's mix received of the microphone: its first channel
 * (16-bit samples at 48 kHz) and, for each block read, [the count of samples
 * up to its end, the page's time it was read]; null when nothing was heard.
 */
export async function mixHeard(page) {
  const heard = await page.evaluate(() => {
    const h = window.__oneClockHeard;
    if (!h?.count) return null;
    // The samples' bytes as text: the protocol carries strings, not buffers.
    const chunks = h.chunks.map(([at, samples]) => {
      const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return [at, btoa(text)];
    });
    return { count: h.count, chunks, blocks: h.blocks };
  });
  if (!heard) return null;
  // The quiet between the loud blocks kept is silence again.
  const samples = new Int16Array(heard.count);
  for (const [at, text] of heard.chunks) {
    const raw = new Uint8Array(Buffer.from(text, 'base64'));
    samples.set(new Int16Array(raw.buffer, raw.byteOffset, raw.byteLength / 2), at);
  }
  const blocks = [];
  for (let i = 0; i + 1 < heard.blocks.length; i += 2) blocks.push([heard.blocks[i], heard.blocks[i + 1]]);
  return { samples, blocks };
}
