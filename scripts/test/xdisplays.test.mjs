// The private X displays of scripts/lib/xdisplays.mjs, checked with xset and xinput.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDisplays } from '../lib/xdisplays.mjs';

const run = promisify(execFile);
let x;

before(async () => {
  x = await startDisplays();
});
after(async () => {
  await x?.stop();
});

// Tests hold keys for moments only: no key may repeat meanwhile.
test('neither display repeats keys', async () => {
  const query = async (env) => (await run('xset', ['q'], { env })).stdout;
  assert.match(await query(x.outerEnv), /auto repeat:\s+off/);
  assert.match(await query(x.env), /auto repeat delay:\s+60000/);
});

test('keys typed on the inner display come from its own keyboard, not from XTest', async () => {
  const state = async (device) =>
    (await run('xinput', ['query-state', device], { env: x.env })).stdout;
  await x.downOnInner('a', 105);
  assert.match(await state('Xephyr virtual keyboard'), /key\[38\]=down[\s\S]*key\[105\]=down/);
  assert.match(await state('Virtual core XTEST keyboard'), /key\[38\]=up/);
  await x.upOnInner('a', 105);
  assert.match(await state('Xephyr virtual keyboard'), /key\[38\]=up/);
});

test('stop ends both servers and removes the folder', async () => {
  const other = await startDisplays();
  await other.stop();
  assert.equal(existsSync(other.dir), false);
  // Ended: gone, or a zombie that nobody has reaped yet.
  for (const pid of [other.outerPid, other.innerPid]) {
    const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, 'utf8') : '';
    assert.doesNotMatch(stat, /^\d+ \(.*\) [^ZX]/);
  }
});
