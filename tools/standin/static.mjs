// Serves the built page at /app/ the way the desktop serves its packaged
// files: a path that names no file yields the index page, and the index page
// carries the content-security policy as the first element of its head.
import { readFile, stat } from 'node:fs/promises';
import { resolve, sep, extname } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.wasm': 'application/wasm',
  '.woff2': 'font/woff2',
  '.tflite': 'application/octet-stream',
  '.task': 'application/octet-stream',
};

// The application's policy with the maker's hosts replaced by this stand-in
// (and the hosts the local build settings name). Scripts stay 'self' only.
export function contentSecurityPolicy(origin, extraConnect = []) {
  const ws = origin.replace(/^http/, 'ws');
  const connect = ["'self'", origin, ws, 'ws://127.0.0.1:*', ...extraConnect];
  return [
    "default-src 'self'",
    "script-src 'self' 'wasm-unsafe-eval'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "media-src 'self' blob:",
    `connect-src ${[...new Set(connect)].join(' ')}`,
    "worker-src 'self' blob:",
    "font-src 'self' data:",
  ].join('; ');
}

export function createStatic({ root, policy }) {
  const base = resolve(root);
  return async function serve(req, res, path) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' });
      res.end();
      return 405;
    }
    let rel;
    try {
      rel = decodeURIComponent(path.replace(/^\/app\/?/, ''));
    } catch {
      rel = '';
    }
    let file = resolve(base, rel || 'index.html');
    if (file !== base && !file.startsWith(base + sep)) file = resolve(base, 'index.html');
    let isFile = false;
    try {
      isFile = (await stat(file)).isFile();
    } catch {
      isFile = false;
    }
    if (!isFile) file = resolve(base, 'index.html');
    let body;
    try {
      body = await readFile(file);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('the page is not built');
      return 404;
    }
    const ext = extname(file);
    if (ext === '.html') {
      const meta = `<meta http-equiv="Content-Security-Policy" content="${policy()}">`;
      body = Buffer.from(body.toString('utf8').replace(/<head([^>]*)>/i, (h) => `${h}${meta}`));
    }
    res.writeHead(200, {
      'Content-Type': TYPES[ext] ?? 'application/octet-stream',
      'Content-Length': body.length,
      'Cache-Control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return 200;
  };
}
