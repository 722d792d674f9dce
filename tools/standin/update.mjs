// The update server: the signed release manifest the desktop updater reads,
// the policy document the page reads, packages and the manual installers.
import { sendJson, corsHeaders, answerPreflight, failure } from './http.mjs';
import { applyFault } from './faults.mjs';

export const CHANNEL = '/update/mirovane-cn';

export class UpdateServer {
  constructor(ctx) {
    this.ctx = ctx;
    this.reset();
  }

  // By default the server announces the running version: no update
  reset() {
    this.release = {
      version: '0.6.0',
      notes: '当前为最新版本。',
      pubDate: '2026-12-01T00:00:00Z',
      signature: '',
    };
    this.policy = { minVersion: '0.5.0', notice: '' };
    this.packages = new Map(); // file name -> Buffer
  }

  configure({ version, notes, pubDate, signature, minVersion, packageBase64, packageName } = {}) {
    if (version != null) this.release.version = String(version);
    if (notes != null) this.release.notes = String(notes);
    if (pubDate != null) this.release.pubDate = String(pubDate);
    if (signature != null) this.release.signature = String(signature);
    if (minVersion !== undefined) this.policy.minVersion = minVersion;
    if (packageBase64 != null) {
      this.release.packageName = packageName ?? `KAVELTRO-CN_${this.release.version}_x64.tar.gz`;
      this.packages.set(this.release.packageName, Buffer.from(packageBase64, 'base64'));
    }
    return this.manifest();
  }

  manifest() {
    const name = this.release.packageName ?? `KAVELTRO-CN_${this.release.version}_x64.tar.gz`;
    const url = `${this.ctx.origin()}${CHANNEL}/packages/${encodeURIComponent(name)}`;
    const platform = { url, signature: this.release.signature };
    return {
      version: this.release.version,
      notes: this.release.notes,
      pub_date: this.release.pubDate,
      platforms: { 'linux-x86_64': platform, 'windows-x86_64': platform },
    };
  }

  async handle(req, res, path) {
    const method = req.method.toUpperCase();
    if (method === 'OPTIONS') return (answerPreflight(res), 204);
    const rule = this.ctx.faults.take('update', method, path);
    if (rule && (await applyFault(rule, req, res))) return rule.status ?? 200;
    const headers = { ...corsHeaders(), 'Cache-Control': 'no-store' };
    if (method === 'GET' && path === `${CHANNEL}/manifest.json`)
      return (sendJson(res, 200, this.manifest(), headers), 200);
    if (method === 'GET' && path === `${CHANNEL}/policy.json`)
      return (sendJson(res, 200, this.policy, headers), 200);
    const pkg =
      path.startsWith(`${CHANNEL}/packages/`) &&
      this.packages.get(decodeURIComponent(path.slice(CHANNEL.length + 10)));
    if (method === 'GET' && pkg) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkg.length });
      res.end(pkg);
      return 200;
    }
    const installer = /^\/downloads\/(KAVELTRO-CN_[\w.-]+_(x64-setup\.exe|aarch64\.dmg))$/.exec(path);
    if (method === 'GET' && installer) {
      const body = Buffer.from(`stand-in installer ${installer[1]}\n`);
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': `attachment; filename="${installer[1]}"`,
        'Content-Length': body.length,
      });
      res.end(body);
      return 200;
    }
    sendJson(res, 404, failure(404, 'not found'), headers);
    return 404;
  }
}
