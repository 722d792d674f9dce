// scripts/run refuses a stand-in port it cannot pass on to the build, before
// it installs or builds anything.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const RUN = new URL('../../scripts/run', import.meta.url).pathname;

test('scripts/run refuses a stand-in port that is not a port number', () => {
  for (const port of ['abc', '0', '65536', '17800x', '-1']) {
    const run = spawnSync(RUN, [], { env: { ...process.env, KAVELT_STANDIN_PORT: port }, encoding: 'utf8' });
    assert.equal(run.status, 1, `port '${port}': ${run.stderr}`);
    assert.match(run.stderr, new RegExp(`KAVELT_STANDIN_PORT must be a port number, not '${port}'`));
    assert.doesNotMatch(run.stdout, /setup: installing|Building/);
  }
});

// Followed as written, the advice for a machine without a display must give
// a screen that holds the window at its minimum size, in full colour,
// whatever the distribution's own default screen is.
test('the virtual display that README and scripts/run advise fits the window', () => {
  const readme = readFileSync(new URL('../../README.md', import.meta.url), 'utf8').replace(/\n\s*/g, ' ');
  const hint = readFileSync(RUN, 'utf8');
  const advised = [
    ...[...readme.matchAll(/`(xvfb-run [^`]*?)\.\/scripts\/run`/g)].map((m) => m[1]),
    ...[...hint.matchAll(/with: (xvfb-run .*?)\.\/scripts\/run/g)].map((m) => m[1].replaceAll('\\"', '"')),
  ];
  assert.equal(advised.length, 2, 'one command in the README, one in the hint');
  for (const command of advised) {
    assert.match(command, /-s "-screen 0 \d+x\d+x\d+"/, `${command}sets its own screen`);
    const run = spawnSync('sh', ['-c', `${command}xwininfo -root`], { encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 0, run.stderr);
    const field = (name) => Number(new RegExp(`${name}: (\\d+)`).exec(run.stdout)[1]);
    assert.ok(field('Width') >= 1024 && field('Height') >= 700, `${command}: ${run.stdout}`);
    assert.equal(field('Depth'), 24, command);
  }
});
