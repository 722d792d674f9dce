// A real WebSocket client (the `ws` package) against the relay endpoint.
// Usage: node ws_client.mjs PORT MODE; prints one line per event.
import WebSocket from 'ws';

const [port, mode] = process.argv.slice(2);
const options = mode === 'foreign-origin' ? { origin: 'https://evil.example' } : {};
const ws = new WebSocket(`ws://127.0.0.1:${port}/`, options);
const say = (line) => process.stdout.write(line + '\n');

ws.on('open', () => {
  say('open');
  if (mode !== 'talk') return;
  // Two 16x8 I420 pictures (192 bytes) at 1 and 2 microseconds, the second in two fragments.
  const picture = (time, fill) =>
    Buffer.concat([Buffer.from([0, time, 0, 0, 0, 0, 0, 0, 0]), Buffer.alloc(192, fill)]);
  ws.send(picture(1, 1));
  const second = picture(2, 2);
  ws.send(second.subarray(0, 100), { fin: false });
  ws.send(second.subarray(100), { fin: true });
  ws.ping('hey');
});
ws.on('pong', (data) => {
  say(`pong ${data.toString()}`);
  ws.close(1000, 'done');
});
ws.on('close', (code, reason) => {
  say(`close ${code} ${reason.toString()}`.trim());
  process.exit(0);
});
ws.on('error', (err) => {
  say(`error ${err.message}`);
  process.exit(0);
});
setTimeout(() => {
  say('timeout');
  process.exit(1);
}, 5000);
