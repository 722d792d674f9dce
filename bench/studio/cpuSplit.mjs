// Processor time of the application's process tree, split by process: the
// shell (the executable, which also holds the web engine's browser side),
// each web-engine child by its role, ffmpeg, and the renderers' main
// threads. Read from /proc.
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function ticksOf(statPath) {
  const fields = readFileSync(statPath, 'utf8')
    .replace(/^.*\) /, '')
    .split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function roleOf(pid, comm) {
  if (comm === 'ffmpeg') return 'ffmpeg';
  // The engine rewrites its children's command lines as one text.
  const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  const type = cmdline.find((a) => a.startsWith('--type='))?.slice(7);
  if (!type) return /QtWebEngine/.test(cmdline[0] ?? '') ? null : 'shell';
  if (type === 'zygote') return null;
  if (type === 'gpu-process') return 'gpu';
  if (type === 'renderer') return 'renderer';
  if (type === 'utility') return 'utility';
  return type;
}

// The executable started with HOME `home`, and everything below it (the web
// engine's children do not keep HOME: its zygote starts them with none).
function treeOf(home) {
  const children = new Map();
  let root = null;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, comm, ppid] = /^\d+ \((.*)\) \S (\d+)/.exec(readFileSync(`/proc/${entry}/stat`, 'utf8'));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(entry);
      if (
        root === null &&
        comm.startsWith('kaveltro') &&
        readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
      )
        root = entry;
    } catch {
      // ended meanwhile
    }
  }
  const tree = [];
  for (const queue = root ? [root] : []; queue.length;) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

// Each thread's processor ticks so far, by thread id, with its name.
function threadsOf(pid) {
  const threads = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const [, name] = /^\d+ \((.*)\) /.exec(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'));
      threads.push({ tid, name, ticks: ticksOf(`/proc/${pid}/task/${tid}/stat`) });
    } catch {
      // ended meanwhile
    }
  }
  return threads;
}

// Every process of the tree with its role and its processor ticks so far,
// the ticks of each renderer's main thread, and those of every thread.
function snapshot(home) {
  const rows = [];
  for (const pid of treeOf(home)) {
    try {
      const [, comm, state] = /^\d+ \((.*)\) (\S)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      if (state === 'Z' || comm.includes('keyring')) continue;
      const role = roleOf(pid, comm);
      if (!role) continue;
      const ticks = ticksOf(`/proc/${pid}/stat`);
      const main = role === 'renderer' ? ticksOf(`/proc/${pid}/task/${pid}/stat`) : 0;
      rows.push({ pid: Number(pid), role, ticks, main, threads: threadsOf(pid) });
    } catch {
      // ended meanwhile
    }
  }
  return { at: performance.now(), rows };
}

/** Starts counting; `stop()` answers the share of one core each part used since. */
export function cpuSplit(home) {
  const first = snapshot(home);
  return {
    stop() {
      const last = snapshot(home);
      const seconds = (last.at - first.at) / 1000;
      const before = new Map(first.rows.map((r) => [r.pid, r]));
      const share = {};
      const threads = {};
      const toShare = (ticks) => ticks / TICKS_PER_SECOND / seconds;
      const add = (key, ticks) => (share[key] = (share[key] ?? 0) + toShare(ticks));
      for (const r of last.rows) {
        const b = before.get(r.pid) ?? { ticks: 0, main: 0, threads: [] };
        add(r.role, r.ticks - b.ticks);
        if (r.role === 'renderer') add('renderer main thread', r.main - b.main);
        add('tree', r.ticks - b.ticks);
        // Threads of one name (a pool's workers) are counted together.
        const earlier = new Map(b.threads.map((t) => [t.tid, t.ticks]));
        for (const t of r.threads) {
          const key = `${r.role}/${t.name}`;
          threads[key] = (threads[key] ?? 0) + toShare(t.ticks - (earlier.get(t.tid) ?? 0));
        }
      }
      return { seconds, share, threads };
    },
  };
}

const ORDER = ['tree', 'shell', 'renderer', 'renderer main thread', 'gpu', 'utility', 'ffmpeg'];

/** One line: each part's share of one core, in percent. */
export function cpuText({ share }) {
  const keys = [...ORDER.filter((k) => k in share), ...Object.keys(share).filter((k) => !ORDER.includes(k))];
  return keys.map((k) => `${k} ${(100 * share[k]).toFixed(0)} %`).join(', ');
}

/** The threads that used at least `floor` of one core, busiest first, in percent. */
export function threadText({ threads }, floor = 0.005) {
  return Object.entries(threads ?? {})
    .filter(([, v]) => v >= floor)
    .sort((a, b) => b[1] - a[1])
    .map(([k, v]) => `${k} ${(100 * v).toFixed(0)} %`)
    .join(', ');
}
