// The credential store addon on a real Secret Service: a private gnome-keyring on a private session
// bus (scripts/lib/keyring.mjs), loaded as the host loads it. Secrets are compared without ever
// being printed, also when a comparison fails.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { startBus } from '../../../scripts/lib/dbus.mjs';
import { startKeyring } from '../../../scripts/lib/keyring.mjs';
import { withoutPreload } from '../../../scripts/lib/process.mjs';
import { startDisplays } from '../../../scripts/lib/xdisplays.mjs';
import { startHost } from '../fixtures/host-client.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const TOKEN = { service: 'com.orvix.desktop.auth', account: 'current' };
const DATA_KEY = { service: 'com.orvix.desktop.data-key', account: 'device' };
const LOCKED = 'the keyring is locked, and unlocking it would need a prompt';

function sameSecret(actual, expected, what) {
  assert.ok(actual === expected, `${what}: the value read back is not the one stored`);
}

function throwsStatus(f, prefix) {
  let error;
  try {
    f();
  } catch (e) {
    error = e;
  }
  assert.ok(error, `expected "${prefix}..."`);
  assert.equal(error.constructor, Error);
  assert.ok(error.message.startsWith(prefix), error.message);
  return error.message;
}

// The addon in this process works on a private keyring; the display is there so that a prompt,
// if anything asked for one, could be shown.
delete process.env.ORVIX_SIM_DESKTOP;
const x = await startDisplays();
process.env.DISPLAY = x.inner;
process.env.XAUTHORITY = x.env.XAUTHORITY;
const keyring = await startKeyring();
process.env.DBUS_SESSION_BUS_ADDRESS = keyring.bus.address;
const require = createRequire(import.meta.url);
const keychain = require('../index.js');

after(async () => {
  await keyring.stop();
  await x.stop();
});

describe('orvix_mac_keychain on gnome-keyring', () => {
  it('stores, updates in place, loads and removes both secrets independently', async () => {
    assert.equal(keychain.loadToken(), null);
    assert.equal(keychain.clearToken(), undefined);
    keychain.saveToken('first token');
    keychain.saveToken('tök€n ✓ '.repeat(500));
    sameSecret(keychain.loadToken(), 'tök€n ✓ '.repeat(500), 'token');
    const items = await keyring.items(TOKEN);
    assert.equal(items.length, 1, 'an update keeps one item');
    assert.equal(items[0].label, 'Orvix Auth Token');
    // (gnome-keyring may add the generic schema's name.)
    const { 'xdg:schema': _schema, ...attributes } = items[0].attributes;
    assert.deepEqual(attributes, { ...TOKEN, description: 'Orvix desktop bearer token' });

    keychain.saveDataKey('data key');
    keychain.clearToken();
    assert.equal(keychain.loadToken(), null);
    sameSecret(keychain.loadDataKey(), 'data key', 'data key');
    const keyItems = await keyring.items(DATA_KEY);
    assert.equal(keyItems.length, 1);
    assert.equal(keyItems[0].label, 'Orvix Data Key');
    assert.equal(keyItems[0].attributes.description, 'Orvix desktop local data encryption key');

    // The empty string is stored, and loads as null.
    keychain.saveToken('');
    assert.equal((await keyring.items(TOKEN)).length, 1);
    assert.equal(keychain.loadToken(), null);
    keychain.clearToken();
    keychain.deleteDataKey();
    assert.deepEqual(await keyring.items({ service: DATA_KEY.service }), []);
    assert.deepEqual(await keyring.items({ service: TOKEN.service }), []);
  });

  it('shares its items with other Secret Service clients', async () => {
    const env = withoutPreload(keyring.env);
    keychain.saveToken('read by another client');
    const { stdout } = await run('secret-tool', ['lookup', 'service', TOKEN.service, 'account', TOKEN.account], { env });
    sameSecret(stdout, 'read by another client', 'secret-tool lookup');
    await new Promise((resolve, reject) => {
      const store = spawn('secret-tool', ['store', '--label=stored elsewhere', 'service', DATA_KEY.service, 'account', DATA_KEY.account], { env });
      store.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`secret-tool store: ${code}`))));
      store.stdin.end('stored by secret-tool');
    });
    sameSecret(keychain.loadDataKey(), 'stored by secret-tool', 'data key');
    // Saving over it updates that item.
    keychain.saveDataKey('replaced');
    const items = await keyring.items(DATA_KEY);
    assert.equal(items.length, 1);
    assert.equal(items[0].label, 'Orvix Data Key');
    keychain.clearToken();
    keychain.deleteDataKey();
  });

  describe('with the login keyring locked', () => {
    let monitor;
    let seen = '';
    before(async () => {
      keychain.saveToken('kept while locked');
      keychain.deleteDataKey();
      // Every call to a prompt or an unlock on the bus would show here.
      // ("Lock" shows that the monitor hears the keyring's calls at all.)
      monitor = spawn('dbus-monitor', ['--session', "interface='org.freedesktop.Secret.Prompt'",
        "member='Unlock'", "member='Prompt'", "member='Lock'"], { env: withoutPreload(keyring.env) });
      monitor.stdout.setEncoding('utf8').on('data', (chunk) => (seen += chunk));
      // It is listening once it has become a monitor (and so lost its own name).
      for (let i = 0; i < 500 && !seen.includes('member=NameLost'); i++) await sleep(10);
      await keyring.lock();
      assert.equal(await keyring.locked(), true);
    });
    after(async () => {
      monitor.kill();
      await keyring.unlock();
    });

    it('refuses every call with a clear error, without a prompt, and deletes nothing', async () => {
      throwsStatus(() => keychain.loadToken(), `mac-keychain: token load failed (OSStatus -25315): ${LOCKED}`);
      throwsStatus(() => keychain.saveToken('new'), `mac-keychain: token save failed (OSStatus -25315): ${LOCKED}`);
      throwsStatus(() => keychain.clearToken(), `mac-keychain: token delete failed (OSStatus -25315): ${LOCKED}`);
      // Nothing stored yet: the default keyring itself is locked.
      assert.equal(keychain.deleteDataKey(), undefined);
      throwsStatus(() => keychain.saveDataKey('k'), `mac-keychain: data key save failed (OSStatus -25315): ${LOCKED}`);
      assert.equal(keychain.loadDataKey(), null);

      const items = await keyring.items(TOKEN);
      assert.equal(items.length, 1, 'the locked item is still there');
      assert.equal(items[0].locked, true);
      assert.equal(await keyring.locked(), true, 'nothing unlocked the keyring');
      await sleep(200);
      assert.match(seen, /member=Lock\b/);
      assert.doesNotMatch(seen, /member=(Unlock|Prompt|Dismiss)\b/);

      await keyring.unlock();
      sameSecret(keychain.loadToken(), 'kept while locked', 'token after unlocking');
      keychain.clearToken();
    });
  });

  it('reports a session bus without a Secret Service at once, as an error', async () => {
    const bus = await startBus();
    try {
      const host = await startHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address });
      const answers = [];
      for (const call of [['loadToken'], ['saveToken', 'x'], ['clearToken'], ['loadDataKey']]) answers.push(await host.call(...call));
      await host.close();
      const prefix = (what) => `mac-keychain: ${what} failed (OSStatus -25291): no Secret Service is available on the session bus`;
      const expected = [prefix('token load'), prefix('token save'), prefix('token delete'), prefix('data key load')];
      assert.deepEqual(answers.map((a, i) => a.error?.message.slice(0, expected[i].length)), expected);
      assert.match(answers[0].error.message, /org\.freedesktop\.secrets/);
    } finally {
      await bus.stop();
    }
    // No bus at all.
    const host = await startHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/orvix-bus' });
    const answer = await host.call('loadToken');
    await host.close();
    assert.match(answer.error.message, /^mac-keychain: token load failed \(OSStatus -25291\): no Secret Service is available on the session bus \(cannot connect to the session bus: /);
  });

  it('refuses to save without a default keyring instead of asking to create one', async () => {
    const bare = await startKeyring({ password: '' });
    try {
      const host = await startHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: bare.bus.address });
      const save = await host.call('saveToken', 'x');
      const load = await host.call('loadToken');
      await host.close();
      assert.match(save.error.message, /^mac-keychain: token save failed \(OSStatus -25307\): the Secret Service has no default keyring to store the item in/);
      assert.equal(load.value, null);
    } finally {
      await bare.stop();
    }
  });

  it('gives up after its time budget when the service does not answer', async () => {
    const own = await startKeyring();
    const host = await startHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: own.bus.address });
    const daemon = Number(readFileSync(join(own.dir, 'keyring.pid'), 'utf8'));
    try {
      await host.call('saveToken', 'x');
      process.kill(daemon, 'SIGSTOP');
      const answer = await host.call('loadToken');
      process.kill(daemon, 'SIGCONT');
      assert.match(answer.error?.message ?? '', /^mac-keychain: token load failed \(OSStatus -36\): the Secret Service did not answer in time/);
      assert.ok(answer.ms >= 2900, `gave up after ${answer.ms} ms`);
      assert.equal((await host.call('loadToken')).value, 'x');
    } finally {
      process.kill(daemon, 'SIGCONT');
      await host.close();
      await own.stop();
    }
  });

  it('keeps the host running when its session bus goes away, and connects again when it is back', async () => {
    // A bus and keyring at a fixed place, so that they can come back at the same address.
    const dir = await mkdtemp(join(tmpdir(), 'orvix-keychain-restart-'));
    const busDir = join(dir, 'bus');
    const address = `unix:path=${busDir}/bus`;
    const scripts = join(here, '..', '..', '..', 'scripts');
    const plain = withoutPreload(process.env);
    const up = async () => {
      await run('bash', [join(scripts, 'dbus-session.sh'), 'start', busDir, String(process.pid)], { env: plain });
      const keyring = spawn('bash', [join(scripts, 'keyring.sh'), 'start', join(dir, 'keyring'), String(process.pid)], {
        env: { ...plain, DBUS_SESSION_BUS_ADDRESS: address },
      });
      keyring.stdin.end('restart-password');
      assert.equal(await new Promise((resolve) => keyring.on('close', resolve)), 0);
    };
    const down = async () => {
      await run('bash', [join(scripts, 'keyring.sh'), 'stop', join(dir, 'keyring')], { env: plain });
      await run('bash', [join(scripts, 'dbus-session.sh'), 'stop', busDir], { env: plain });
    };
    await up();
    // The host runs GLib's main context too, as a host whose event loop is GLib's does.
    const pump = join(process.env.ORVIX_ADDON_DIR || join(here, '..', '..', '..', 'build', 'default', 'addons'), 'orvix_test_glib_pump.node');
    const host = await startHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: address, ORVIX_TEST_GLIB_PUMP: pump });
    try {
      assert.equal((await host.call('saveToken', 'before')).value, '(undefined)');
      await down();
      await sleep(300); // the pump sees the closed connection
      const answer = await host.call('loadToken');
      assert.match(answer.error?.message ?? '', /^mac-keychain: token load failed \(OSStatus -25291\)/);
      await up();
      const again = await host.call('loadToken');
      assert.ok(again.value === 'before', `after the bus came back: ${again.error?.message ?? 'another value'}`);
    } finally {
      const exit = await host.close();
      await down().catch(() => {});
      await rm(dir, { recursive: true, force: true });
      assert.deepEqual(exit, { code: 0, signal: null });
    }
  });
});
