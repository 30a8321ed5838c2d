// The private D-Bus session of scripts/lib/dbus.mjs: it answers, activates nothing, and ends with
// its owner.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { busCall, listNames, startBus } from '../lib/dbus.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a private bus answers and starts no service on demand', async () => {
  const bus = await startBus();
  try {
    assert.ok((await listNames(bus.env)).includes('org.freedesktop.DBus'));
    const started = Date.now();
    await assert.rejects(
      busCall(bus.env, 'org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.DBus.Peer.Ping'),
      /ServiceUnknown/,
    );
    assert.ok(Date.now() - started < 2000);
  } finally {
    await bus.stop();
  }
  assert.equal(existsSync(bus.dir), false);
  await bus.stop(); // twice is harmless
});

test('the bus ends and its folder goes once its owner has ended', async () => {
  const owner = spawn('sleep', ['30'], { stdio: 'ignore' });
  const bus = await startBus({ owner: owner.pid });
  assert.ok(existsSync(`${bus.dir}/bus`));
  owner.kill('SIGKILL');
  const deadline = Date.now() + 10000;
  while (existsSync(bus.dir) && Date.now() < deadline) await sleep(100);
  assert.equal(existsSync(bus.dir), false);
});
