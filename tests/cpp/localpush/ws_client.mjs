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
  ws.send(Buffer.from([0, 1, 2, 3]));
  ws.send(Buffer.from([0, 4, 5]), { fin: false });
  ws.send(Buffer.from([6, 7]), { fin: true });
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
