// A private gnome-keyring (scripts/keyring.sh) on a private session bus, for node tests and the
// demo.
//
//   const keyring = await startKeyring();   // keyring.env has DBUS_SESSION_BUS_ADDRESS
//   ... clients with keyring.env ...
//   await keyring.lock();                     // the login keyring, as the user's screen lock does
//   await keyring.unlock();                   // with its password, without a prompt
//   await keyring.items({ service: 'x' });    // [{path, locked, label, attributes}], no secrets
//   await keyring.stop();
//
// `password: ''` starts the keyring without a login keyring, so the service has no default
// collection. lock(), unlock(), locked() and items() use the test tool orvix_keyring_tool of the
// build (ORVIX_BIN_DIR).
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startBus } from './dbus.mjs';
import { binPath, withoutPreload } from './process.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const keyringScript = resolve(here, '../keyring.sh');
export const TEST_PASSWORD = 'orvix-test-password';

// Runs `command` with `input` on its standard input; resolves with its standard output.
function runWithInput(command, args, env, input) {
  return new Promise((resolveRun, rejectRun) => {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
    child.on('error', rejectRun);
    child.on('close', (code) => {
      if (code === 0) resolveRun(stdout);
      else rejectRun(new Error(`${command} ${args[0]} exited with ${code}: ${stderr.trim()}`));
    });
    child.stdin.end(input);
  });
}

// Starts a bus (unless `bus`, from startBus(), is given) and a keyring on it in a new temporary
// folder. stop() ends the keyring (and the bus it started) and removes the folder; both also end
// by themselves once the owner process (this one by default) has gone.
export async function startKeyring({ password = TEST_PASSWORD, bus, owner = process.pid } = {}) {
  const ownBus = !bus;
  bus ??= await startBus({ owner });
  const dir = await mkdtemp(join(tmpdir(), 'orvix-keyring-'));
  const env = { ...withoutPreload(process.env), DBUS_SESSION_BUS_ADDRESS: bus.address };
  try {
    await runWithInput('bash', [keyringScript, 'start', dir, String(owner)], env, password);
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    if (ownBus) await bus.stop();
    throw new Error(`could not start the private keyring: ${err.message}`);
  }
  const tool = (args, input = '') => runWithInput(binPath('orvix_keyring_tool'), args, env, input);
  let stopped = false;
  return {
    dir,
    bus,
    env,
    lock: (collection) => tool(['lock', ...(collection ? [collection] : [])]),
    unlock: (collection, secret = password) =>
      tool(['unlock', ...(collection ? [collection] : [])], secret),
    locked: async (collection) => (await tool(['locked', ...(collection ? [collection] : [])])).trim() === 'true',
    async items(attributes) {
      const out = await tool(['items', ...Object.entries(attributes).flat()]);
      return out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [keyringScript, 'stop', dir], { env }).catch(() => {});
      await rm(dir, { recursive: true, force: true });
      if (ownBus) await bus.stop();
    },
  };
}
