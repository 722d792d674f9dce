// The feed client against a real WebSocket peer on a loopback port: the URL
// it asks for, the text frames it sends, and a refusal ending it for good.
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as PeerSocket } from 'ws';
import { openFeed } from './feed';

const endpoints = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  endpoints,
}));

let server: WebSocketServer;
let connections: Array<{ url: string; socket: PeerSocket; frames: unknown[] }>;

beforeEach(async () => {
  connections = [];
  server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket, req) => {
    const conn = { url: req.url ?? '', socket, frames: [] as unknown[] };
    socket.on('message', (data, isBinary) =>
      conn.frames.push(isBinary ? 'binary' : JSON.parse(String(data))),
    );
    connections.push(conn);
  });
  await new Promise<void>((resolve) => server.once('listening', () => resolve()));
  const { port } = server.address() as AddressInfo;
  endpoints.mockResolvedValue({ agentBase: '', apiBase: '', wsBase: `ws://127.0.0.1:${port}/ws` });
  vi.stubGlobal('WebSocket', NodeWebSocket);
});

afterEach(async () => {
  vi.unstubAllGlobals();
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

it('subscribes, follows the list and passes messages on over a real socket; and a refusal closes it', async () => {
  const messages: unknown[][] = [];
  const statuses: boolean[] = [];
  const feed = openFeed(
    'a+b/c',
    (...m) => messages.push(m),
    (s) => statuses.push(s),
  );
  feed.setSubs(['1', '2']);
  await vi.waitFor(() => expect(connections[0]?.frames).toHaveLength(1));
  const peer = connections[0];
  expect(peer.url).toBe('/ws/feed?token=a%2Bb%2Fc');
  expect(peer.frames).toEqual([{ op: 'sub', ids: ['1', '2'] }]);
  expect(statuses).toEqual([true]);

  feed.setSubs(['2', '3']);
  await vi.waitFor(() => expect(peer.frames).toHaveLength(3));
  expect(peer.frames.slice(1)).toEqual([
    { op: 'unsub', ids: ['1'] },
    { op: 'sub', ids: ['3'] },
  ]);

  peer.socket.send('not json');
  peer.socket.send(JSON.stringify({ matchId: 3, channel: 'score', data: { status: 'HT', score: null } }));
  await vi.waitFor(() => expect(messages).toHaveLength(1));
  expect(messages[0]).toEqual(['3', 'score', { matchId: '3', status: 'HT', score: null }]);

  peer.socket.send(JSON.stringify({ error: 'unauthorized' }));
  await vi.waitFor(() => expect(statuses.at(-1)).toBe(false));
  await vi.waitFor(() => expect(peer.socket.readyState).toBe(NodeWebSocket.CLOSED));
  feed.close();
});
