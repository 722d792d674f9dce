// scripts/run refuses a stand-in port it cannot pass on to the build, before
// it installs or builds anything.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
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
