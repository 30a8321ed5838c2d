// The private keyring of scripts/lib/keyring.mjs: its Secret Service answers on its bus, the
// password makes the login keyring the default collection (none without one), and it ends with
// its owner.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { busCall, listNames, startBus } from '../lib/dbus.mjs';
import { startKeyring } from '../lib/keyring.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const defaultAlias = async (env) =>
  /object path "([^"]*)"/.exec(
    await busCall(env, 'org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.ReadAlias', 'string:default'),
  )[1];

test('a keyring with a password serves the login keyring as the default collection', async () => {
  const keyring = await startKeyring();
  try {
    assert.ok((await listNames(keyring.env)).includes('org.freedesktop.secrets'));
    assert.equal(await defaultAlias(keyring.env), '/org/freedesktop/secrets/collection/login');
  } finally {
    await keyring.stop();
  }
  assert.equal(existsSync(keyring.dir), false);
  await keyring.stop(); // twice is harmless
});

test('without a password there is no default collection', async () => {
  const keyring = await startKeyring({ password: '' });
  try {
    assert.equal(await defaultAlias(keyring.env), '/');
  } finally {
    await keyring.stop();
  }
});

test('a second keyring on the same bus is refused, and the keyring ends with its owner', async () => {
  const bus = await startBus();
  const owner = spawn('sleep', ['30'], { stdio: 'ignore' });
  try {
    const keyring = await startKeyring({ bus, owner: owner.pid });
    await assert.rejects(startKeyring({ bus }), /did not come up/);
    owner.kill('SIGKILL');
    const deadline = Date.now() + 10000;
    while (existsSync(keyring.dir) && Date.now() < deadline) await sleep(100);
    assert.equal(existsSync(keyring.dir), false);
    assert.equal((await listNames(bus.env)).includes('org.freedesktop.secrets'), false);
  } finally {
    owner.kill('SIGKILL');
    await bus.stop();
  }
});
