#!/usr/bin/env node
// Compares heap snapshots (as written by board.bench.mjs --snapshots): the
// live objects' count and own size by constructor in each, the groups that
// grew most from the first to the last, and for the top `--paths` of them
// (3 unless given) the shortest retainer path of a few of their objects in
// the last snapshot, from the page's roots.
//
//   node bench/board/heapdiff.mjs A.heapsnapshot B.heapsnapshot [C...] [--top=25] [--paths=3]
//     [--group=NAME]   retainer paths of that group as well
import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const files = args.filter((a) => !a.startsWith('--'));
const TOP = Number(option('top', 25));
const PATHS = Number(option('paths', 3));
const GROUP = option('group', null);

function load(file) {
  const snap = JSON.parse(readFileSync(file, 'utf8'));
  const meta = snap.snapshot.meta;
  const nf = meta.node_fields;
  const ef = meta.edge_fields;
  const nodeTypes = meta.node_types[0];
  const edgeTypes = meta.edge_types[0];
  const N = nf.length;
  const E = ef.length;
  const at = (name) => nf.indexOf(name);
  const eat = (name) => ef.indexOf(name);
  return {
    file,
    nodes: snap.nodes,
    edges: snap.edges,
    strings: snap.strings,
    N,
    E,
    nType: at('type'),
    nName: at('name'),
    nSize: at('self_size'),
    nEdges: at('edge_count'),
    eType: eat('type'),
    eName: eat('name_or_index'),
    eTo: eat('to_node'),
    nodeTypes,
    edgeTypes,
  };
}

// A node's group: the constructor for objects, the kind for the rest.
function groupOf(h, i) {
  const type = h.nodeTypes[h.nodes[i + h.nType]];
  const name = h.strings[h.nodes[i + h.nName]];
  if (type === 'object' || type === 'native') return name.length > 60 ? `${name.slice(0, 57)}...` : name;
  if (type === 'closure') return `(closure) ${name || '(anonymous)'}`;
  return `(${type})`;
}

function tally(h) {
  const groups = new Map();
  for (let i = 0; i < h.nodes.length; i += h.N) {
    const g = groupOf(h, i);
    const t = groups.get(g) ?? { count: 0, size: 0 };
    t.count++;
    t.size += h.nodes[i + h.nSize];
    groups.set(g, t);
  }
  return groups;
}

// The shortest path from the roots to a few nodes of `group`, by a breadth
// first walk over the strong edges.
function retainerPaths(h, group, count = 3) {
  const nodeCount = h.nodes.length / h.N;
  const firstEdge = new Uint32Array(nodeCount + 1);
  for (let n = 0, e = 0; n < nodeCount; n++) {
    firstEdge[n] = e;
    e += h.nodes[n * h.N + h.nEdges] * h.E;
    firstEdge[n + 1] = e;
  }
  const parent = new Int32Array(nodeCount).fill(-1);
  const parentEdge = new Int32Array(nodeCount).fill(-1);
  const queue = new Uint32Array(nodeCount);
  let head = 0;
  let tail = 0;
  parent[0] = 0;
  queue[tail++] = 0;
  const found = [];
  while (head < tail && found.length < count) {
    const n = queue[head++];
    for (let e = firstEdge[n]; e < firstEdge[n + 1]; e += h.E) {
      const type = h.edgeTypes[h.edges[e + h.eType]];
      if (type === 'weak' || type === 'shortcut') continue;
      const to = h.edges[e + h.eTo] / h.N;
      if (parent[to] !== -1) continue;
      parent[to] = n;
      parentEdge[to] = e;
      queue[tail++] = to;
      if (groupOf(h, to * h.N) === group && found.length < count) found.push(to);
    }
  }
  return found.map((n) => {
    const steps = [];
    for (let k = n; k !== 0; k = parent[k]) {
      const e = parentEdge[k];
      const type = h.edgeTypes[h.edges[e + h.eType]];
      const raw = h.edges[e + h.eName];
      const edgeName = type === 'element' || type === 'hidden' ? `[${raw}]` : h.strings[raw];
      steps.unshift(`${groupOf(h, k * h.N)} <-${edgeName}-`);
    }
    return steps.join(' ');
  });
}

const mb = (x) => `${(x / 1048576).toFixed(2)} MB`;
const heaps = files.map(load);
const tallies = heaps.map(tally);
tallies.forEach((t, k) => {
  let size = 0;
  let count = 0;
  for (const v of t.values()) {
    size += v.size;
    count += v.count;
  }
  console.log(`${files[k]}: ${count} objects, ${mb(size)}`);
});
const first = tallies[0];
const lastTally = tallies.at(-1);
const names = new Set([...first.keys(), ...lastTally.keys()]);
const grown = [...names]
  .map((g) => [g, (lastTally.get(g)?.size ?? 0) - (first.get(g)?.size ?? 0)])
  .sort((a, b) => b[1] - a[1])
  .slice(0, TOP);
console.log(`\ngrowth by group, first -> last (${tallies.length} snapshots: count / own size each)`);
for (const [g, d] of grown) {
  const cells = tallies.map((t) => {
    const v = t.get(g) ?? { count: 0, size: 0 };
    return `${v.count} / ${mb(v.size)}`;
  });
  console.log(`  +${mb(d).padStart(9)}  ${g.padEnd(40)} ${cells.join('  ->  ')}`);
}
const traced = grown.slice(0, PATHS).map(([g]) => g);
if (GROUP) traced.push(GROUP);
const last = heaps.at(-1);
for (const g of traced) {
  console.log(`\nretainers of ${g} in ${last.file}:`);
  for (const p of retainerPaths(last, g)) console.log(`  ${p}`);
}
