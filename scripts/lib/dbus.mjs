// A private D-Bus session bus, for node tests and the demo.
//
//   const bus = await startBus();     // bus.env has DBUS_SESSION_BUS_ADDRESS
//   ... start services and clients with bus.env ...
//   await bus.stop();
//
// The bus starts no service on demand, so a service is there only when a test started it.
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { withoutPreload } from './process.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const busScript = resolve(here, '../dbus-session.sh');

// Starts a private bus in a new temporary folder. stop() ends it and removes the folder; the bus
// also ends by itself once the owner process (this one by default) has gone.
export async function startBus({ owner = process.pid } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'orvix-dbus-'));
  let out;
  try {
    ({ stdout: out } = await run('bash', [busScript, 'start', dir, String(owner)], {
      env: withoutPreload(process.env),
    }));
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(`could not start the private D-Bus session: ${err.stderr || err.message}`);
  }
  const address = /^DBUS_SESSION_BUS_ADDRESS=(.*)$/m.exec(out)[1];
  const env = { ...withoutPreload(process.env), DBUS_SESSION_BUS_ADDRESS: address };
  let stopped = false;
  return {
    dir,
    address,
    env,
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [busScript, 'stop', dir]).catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Calls METHOD (interface.member) on DEST's OBJECT with dbus-send and returns its printed reply.
export async function busCall(env, dest, object, method, ...args) {
  const { stdout } = await run(
    'dbus-send',
    ['--session', '--print-reply', `--dest=${dest}`, object, method, ...args],
    { env: withoutPreload(env) },
  );
  return stdout;
}

// The names currently owned on the bus.
export async function listNames(env) {
  const reply = await busCall(env, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
  return [...reply.matchAll(/string "([^"]*)"/g)].map((m) => m[1]);
}
