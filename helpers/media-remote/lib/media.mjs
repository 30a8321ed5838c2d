// Driving the media remote and real players from Node: the host-side loader as a child process,
// its answers decoded, and mpv players (with their MPRIS plugin) on a private session bus. Used by
// the process tests, the scene and the latency benchmark.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { busCall, listNames } from '../../../scripts/lib/dbus.mjs';
import { sleep, startProcess, withoutPreload } from '../../../scripts/lib/process.mjs';
import { wavFile } from '../../../scripts/lib/wav.mjs';

export const READY = '__ORVIX_MEDIA_READY__';
export const DONE = '__ORVIX_MEDIA_DONE__';
export const MPRIS_PREFIX = 'org.mpris.MediaPlayer2.';
const MPRIS_PATH = '/org/mpris/MediaPlayer2';

// Starts the loader (which loads the library and serves on its standard streams); resolves once
// it is ready. `env` adds variables (a private bus, a stand-in desktop, excluded bundles).
export async function startMediaRemote({ desktop, env = {} } = {}) {
  const host = startProcess('orvix-media-remote-host', [], { desktop, env });
  await host.waitForLine(READY);
  let next = host.state.lines.length;
  // Sends one line and resolves with the decoded answer (null for an empty answer line).
  host.command = async (line, { timeoutMs = 10000 } = {}) => {
    host.send(line);
    const done = await host.waitForLine(DONE, { from: next, timeoutMs });
    const answer = host.state.lines[done - 1];
    if (done - 1 < next) throw new Error(`no answer line before the done line for ${JSON.stringify(line)}`);
    next = done + 1;
    return answer === '' ? null : JSON.parse(Buffer.from(answer, 'base64').toString('utf8'));
  };
  // Lines written after the answers read so far.
  host.unread = () => host.state.lines.slice(next);
  return host;
}

// A WAV file of a quiet 440 Hz tone, one second long, in `dir`.
export function toneFile(dir) {
  const rate = 22050;
  const data = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) data.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const path = join(dir, 'tone.wav');
  writeFileSync(path, wavFile(data, rate));
  return path;
}

// Where Debian's mpv-mpris package puts the plugin.
export const MPRIS_PLUGIN = ['/usr/lib/mpv-mpris/mpris.so', '/etc/mpv/scripts/mpris.so'].find((p) => existsSync(p));

export function playersMissing() {
  if (!MPRIS_PLUGIN) return 'the mpv MPRIS plugin is not installed (Debian package mpv-mpris)';
  return null;
}

// The MPRIS names on the bus.
export async function mprisNames(env) {
  return (await listNames(env)).filter((n) => n.startsWith(MPRIS_PREFIX));
}

async function waitUntil(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The PlaybackStatus of the player owning `name` ("Playing", "Paused", "Stopped").
export async function playbackStatus(env, name) {
  const reply = await busCall(env, name, MPRIS_PATH, 'org.freedesktop.DBus.Properties.Get',
    'string:org.mpris.MediaPlayer2.Player', 'string:PlaybackStatus');
  return /string "([^"]*)"/.exec(reply)?.[1];
}

export async function nameOwner(env, name) {
  const reply = await busCall(env, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', `string:${name}`);
  return /string "([^"]*)"/.exec(reply)?.[1];
}

// Plays `file` in a loop with mpv on the bus of `env`, without sound output; resolves once its
// MPRIS name is on the bus and it reports `Playing` (or `Paused` when started with `paused`).
export async function startMpv(env, file, { paused = false } = {}) {
  const before = new Set(await mprisNames(env));
  const args = ['--no-config', '--idle=no', '--ao=null', '--no-video', '--loop=inf', '--really-quiet',
    `--script=${MPRIS_PLUGIN}`];
  if (paused) args.push('--pause');
  args.push(file);
  const child = spawn('mpv', args, { env: withoutPreload(env), stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.on('close', r));
  let gone = false;
  let stopped = false;
  exited.then(() => (gone = true));
  const name = await waitUntil(async () => {
    if (gone) throw new Error(`mpv ended before its MPRIS name appeared: ${log}`);
    return (await mprisNames(env)).find((n) => !before.has(n) && n.startsWith(`${MPRIS_PREFIX}mpv`));
  }, 'the MPRIS name of mpv');
  const expected = paused ? 'Paused' : 'Playing';
  await waitUntil(async () => (await playbackStatus(env, name)) === expected, `mpv ${expected}`);
  return {
    name,
    child,
    status: () => playbackStatus(env, name),
    call: (method) => busCall(env, name, MPRIS_PATH, `org.mpris.MediaPlayer2.Player.${method}`),
    waitForStatus: (status) => waitUntil(async () => (await playbackStatus(env, name)) === status, `mpv ${status}`),
    async stop() {
      if (stopped) return;
      stopped = true;
      if (!gone) child.kill('SIGTERM');
      await exited;
      // Its names leave the bus with its connection.
      await waitUntil(async () => !(await mprisNames(env)).includes(name), 'the MPRIS name to go');
    },
  };
}

const FAKE_PLAYER = fileURLToPath(new URL('./fake_player.py', import.meta.url));

export function fakePlayerMissing() {
  const probe = spawnSync('/usr/bin/python3', ['-c', "import gi; gi.require_version('Gio', '2.0')"], { env: withoutPreload(process.env) });
  return probe.status === 0 ? null : 'the fake MPRIS player needs /usr/bin/python3 with GObject bindings (Debian package python3-gi)';
}

// A small MPRIS player of our own (fake_player.py, on Debian's python3 with GObject bindings) that
// owns org.mpris.MediaPlayer2.<suffix>: `desktopEntry`, `status`, `cannotPause`, `slowMs`.
export async function startFakePlayer(env, suffix, { desktopEntry, status = 'Playing', cannotPause = false, slowMs = 0 } = {}) {
  const args = [FAKE_PLAYER, suffix, '--status', status];
  if (desktopEntry) args.push('--desktop-entry', desktopEntry);
  if (cannotPause) args.push('--cannot-pause');
  if (slowMs) args.push('--slow-ms', String(slowMs));
  const child = spawn('/usr/bin/python3', args, { env: withoutPreload(env), stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.on('close', r));
  await new Promise((resolveReady, rejectReady) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready')) resolveReady();
    });
    exited.then(() => rejectReady(new Error(`the fake player ended: ${log}`)));
  });
  const name = `${MPRIS_PREFIX}${suffix}`;
  return {
    name,
    status: () => playbackStatus(env, name),
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}
