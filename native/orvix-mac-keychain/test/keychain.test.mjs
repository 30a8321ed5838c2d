// The credential store addon as the host uses it, against the stand-in keychain: each case runs a
// host process (fixtures/host.mjs) on a desktop file of its own and reads the stand-in's call log.
// The algorithms' every branch is covered in credential_store_test.cpp; this checks what
// JavaScript sees: the functions, their results, TypeErrors and status errors.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startHost } from '../fixtures/host-client.mjs';

const TOKEN = { service: 'com.orvix.desktop.auth', account: 'current' };
const DATA_KEY = { service: 'com.orvix.desktop.data-key', account: 'device' };

const desktops = [];
after(() => desktops.forEach((d) => d.remove()));

// Runs `calls` ([name, ...args] each) in a fresh host over a keychain section; answers the
// results and the logged keychain calls.
async function session(keychain, calls) {
  const desktop = tempDesktop({ keychain: { log: 'keychain.log', ...keychain } });
  desktops.push(desktop);
  const host = await startHost({ ...process.env, ORVIX_SIM_DESKTOP: desktop.path });
  const results = [];
  try {
    for (const call of calls) results.push(await host.call(...call));
  } finally {
    await host.close();
  }
  const logPath = join(desktop.dir, 'keychain.log');
  const log = existsSync(logPath)
    ? readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];
  return { results, log, functions: host.functions };
}

// The logged item calls (not the interaction switch) as "call status".
const itemCalls = (log) => log.filter((l) => l.call !== 'setUserInteractionAllowed').map((l) => `${l.call} ${l.status}`);
const values = (results) => results.map((r) => (r.error ? `${r.error.name}: ${r.error.message}` : r.value));

describe('orvix_mac_keychain on the stand-in keychain', () => {
  it('registers the six functions in order', async () => {
    const { functions } = await session({}, []);
    assert.deepEqual(functions, ['loadToken', 'saveToken', 'clearToken', 'loadDataKey', 'saveDataKey', 'deleteDataKey']);
  });

  it('stores, replaces, loads and removes each secret on its own', async () => {
    const { results, log } = await session({}, [
      ['loadToken'],
      ['clearToken'],
      ['saveToken', 'tök€n-1 ✓'],
      ['saveToken', 'abc'],
      ['saveDataKey', 'key'],
      ['loadToken'],
      ['loadDataKey'],
      ['clearToken'],
      ['loadToken'],
      ['loadDataKey'],
      ['saveDataKey', ''],
      ['loadDataKey'],
      ['deleteDataKey'],
    ]);
    assert.deepEqual(values(results), [
      null, '(undefined)', '(undefined)', '(undefined)', '(undefined)', 'abc', 'key', '(undefined)', null, 'key',
      '(undefined)', null, '(undefined)',
    ]);
    assert.deepEqual(itemCalls(log), [
      'copyMatching -25300', // loadToken: nothing stored
      'delete -25300', // clearToken: nothing to remove
      'copyMatching -25300', 'add 0', // first save adds
      'copyMatching 0', 'update 0', // second save updates
      'copyMatching -25300', 'add 0',
      'copyMatching 0', 'copyMatching 0',
      'delete 0',
      'copyMatching -25300', 'copyMatching 0',
      'copyMatching 0', 'update 0', // the empty string is stored ...
      'copyMatching 0', // ... and loads as null
      'delete 0',
    ]);
    const services = log.filter((l) => l.service).map((l) => `${l.service}/${l.account}`);
    assert.ok(services.every((s) => s === 'com.orvix.desktop.auth/current' || s === 'com.orvix.desktop.data-key/device'));
  });

  it('throws a TypeError for a value that is not a string, and calls nothing', async () => {
    const { results, log } = await session({}, [
      ['saveToken'],
      ['saveToken', 42],
      ['saveDataKey'],
      ['saveDataKey', 7],
      ['saveDataKey', null],
    ]);
    const token = 'TypeError: saveToken(value): value must be a string';
    const key = 'TypeError: saveDataKey(value): value must be a string';
    assert.deepEqual(values(results), [token, token, key, key, key]);
    assert.deepEqual(log, []);
  });

  it('treats each stale code as a stale item: load deletes it, save replaces it', async () => {
    for (const stale of [-25308, -25293, -25244]) {
      const { results, log } = await session(
        { items: [{ ...TOKEN, data: 'old', status: { copyMatching: stale } }, { ...DATA_KEY, data: 'k', status: { copyMatching: stale } }] },
        [['loadToken'], ['loadToken'], ['saveDataKey', 'fresh'], ['loadDataKey']],
      );
      assert.deepEqual(values(results), [null, null, '(undefined)', 'fresh'], `status ${stale}`);
      assert.deepEqual(itemCalls(log), [
        `copyMatching ${stale}`, 'delete 0', 'copyMatching -25300',
        `copyMatching ${stale}`, 'delete 0', 'add 0', 'copyMatching 0',
      ], `status ${stale}`);
    }
  });

  it('throws the status error for other failures', async () => {
    const { results } = await session(
      {
        items: [{ ...TOKEN, data: 'x', status: { copyMatching: -25308, delete: -25244 } }, { ...DATA_KEY, data: 'k' }],
        status: { delete: -25315 },
        messages: { '-25315': 'user interaction is required' },
      },
      [['saveToken', 'new'], ['deleteDataKey'], ['loadDataKey']],
    );
    assert.deepEqual(values(results), [
      'Error: mac-keychain: token save (stale keychain item is not displaceable) failed (OSStatus -25315): user interaction is required',
      'Error: mac-keychain: data key delete failed (OSStatus -25315): user interaction is required',
      'k',
    ]);
    const failed = await session({ status: { copyMatching: -25291 }, messages: { '-25291': '' } }, [['loadToken'], ['saveDataKey', 'v']]);
    assert.deepEqual(values(failed.results), [
      'Error: mac-keychain: token load failed (OSStatus -25291)',
      'Error: mac-keychain: data key save failed (OSStatus -25291)',
    ]);
  });

  it('switches interaction off around every keychain call and on again, after errors too', async () => {
    const { log } = await session(
      { items: [{ ...TOKEN, data: 'old', status: { copyMatching: -25308 } }], status: { add: -36 } },
      [['loadToken'], ['saveToken', 'x'], ['clearToken'], ['loadDataKey']],
    );
    let allowed = true;
    for (const line of log) {
      if (line.call === 'setUserInteractionAllowed') {
        assert.notEqual(line.allowed, allowed, 'switched the same way twice');
        allowed = line.allowed;
      } else {
        assert.equal(line.interactionAllowed, false, `${line.call} ran with interaction on`);
      }
    }
    assert.equal(allowed, true);
    assert.equal(log.filter((l) => l.call === 'setUserInteractionAllowed').length, 8);
  });
});
