// The update server: the signed release manifest the desktop updater reads,
// the policy document the page reads, packages and the manual installers.
import { sendJson, corsHeaders, answerPreflight, failure } from './http.mjs';
import { applyFault } from './faults.mjs';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

// Development key only: builds of the local profile trust its public half.
const DEV_SIGNING_KEY = fileURLToPath(new URL('./keys/update-local.key', import.meta.url));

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

  // Publishes a release signed with the development key, as the updater
  // expects it: the trusted comment names the version the manifest
  // announces. The package comes from a file or from base64.
  async publish({ version, notes, pubDate, packagePath, packageBase64, packageName } = {}) {
    if (!version) throw new Error('version is required');
    if (packagePath == null && packageBase64 == null)
      throw new Error('packagePath or packageBase64 is required');
    const bytes =
      packagePath != null ? await readFile(String(packagePath)) : Buffer.from(packageBase64, 'base64');
    const name = packageName ?? `KAVELTRO-CN_${version}_x64.tar.gz`;
    const signature = await signPackage(bytes, name, String(version));
    this.configure({ version, notes, pubDate, signature });
    this.release.packageName = name;
    this.packages.set(name, bytes);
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
    const installer = /^\/downloads\/(KAVELTRO-CN_[\w.-]+_(x64-setup\.exe|aarch64\.dmg|linux-x86_64))$/.exec(
      path,
    );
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

async function signPackage(bytes, name, version) {
  const dir = await mkdtemp(join(tmpdir(), 'standin-release-'));
  try {
    const file = join(dir, 'package');
    await writeFile(file, bytes);
    const comment = `timestamp:${Math.floor(Date.now() / 1000)} file:${name} version:${version}`;
    await promisify(execFile)(
      'minisign',
      ['-S', '-s', DEV_SIGNING_KEY, '-m', file, '-x', `${file}.minisig`, '-t', comment],
      {
        timeout: 20000,
      },
    );
    return (await readFile(`${file}.minisig`)).toString('base64');
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
