// The services addon on Linux's own services, loaded as the host loads it: a private X display
// (the paste chord, the clipboard) and a private sound server (the output device, muting, ducking
// another program's sound). The keyboard watcher addon runs in the same process and must not take
// the chord for the user's typing.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { binPath } from '../../../scripts/lib/process.mjs';
import { pactl, playTone, startServer } from '../../../scripts/lib/pulse.mjs';
import { startDisplays } from '../../../scripts/lib/xdisplays.mjs';

const run = promisify(execFile);

async function until(predicate, what, ms = 5000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) if (await predicate()) return;
  assert.fail(`timed out waiting for ${what}`);
}

// The platform is chosen when the first addon loads, from the environment of that moment.
delete process.env.ORVIX_SIM_DESKTOP;
const x = await startDisplays();
const pulse = await startServer();
Object.assign(process.env, {
  DISPLAY: x.inner,
  XAUTHORITY: x.env.XAUTHORITY,
  PULSE_SERVER: pulse.env.PULSE_SERVER,
  PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG,
});
const require = createRequire(import.meta.url);
const services = require('../index.js');
const watcher = require('../../orvix-input-watcher/index.js');

after(async () => {
  await x.stop();
  await pulse.stop();
});

describe('orvix_mac_services on X11', () => {
  let window;
  const received = []; // the test window's "press 37" lines
  const edges = []; // what the keyboard watcher reports

  before(async () => {
    window = spawn(binPath('orvix_x11_test_window'), [], { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
    let buffer = '';
    window.stdout.setEncoding('utf8').on('data', (chunk) => {
      const lines = (buffer + chunk).split('\n');
      buffer = lines.pop();
      received.push(...lines);
    });
    await until(() => received.includes('ready'), 'the test window');
    await watcher.start({}, (batch) => edges.push(...batch.map((e) => `${e.key} ${e.edge}`)));
  });
  after(async () => {
    await watcher.stop();
    window?.stdin.end();
  });

  it('posts the paste chord as Control+V, which the keyboard watcher ignores', async () => {
    received.length = 0;
    assert.equal(services.postKeyChord(9, true), true);
    // A key typed on the keyboard afterwards shows that the watcher had its chance to see the chord.
    await x.pressOnInner('z');
    await until(() => received.includes('release 52'), 'the typed key');
    await until(() => edges.includes('Z up'), 'the typed key in the watcher');
    // Each event of the chord carries its own modifiers: Control is held around the key's press and
    // around its release.
    assert.deepEqual(received, [
      'press 37', 'press 55', 'release 37', 'press 37', 'release 55', 'release 37', 'press 52', 'release 52',
    ]);
    assert.deepEqual(edges, ['Z down', 'Z up']);
  });

  it('offers the transient text on the clipboard, concealed from clipboard managers', async () => {
    assert.equal(services.writeTransientPasteboard('héllo ✓', '<b>héllo</b>'), true);
    const read = async (target) =>
      (await run('xclip', ['-selection', 'clipboard', '-o', '-t', target], { env: x.env })).stdout;
    assert.equal(await read('UTF8_STRING'), 'héllo ✓');
    assert.equal(await read('text/html'), '<b>héllo</b>');
    assert.equal(await read('x-kde-passwordManagerHint'), 'secret');
  });
});

describe('orvix_mac_services on PulseAudio', () => {
  let tone;
  before(async () => {
    // USB speakers: a sink without a bus has no transport type to judge headphones by.
    await pactl(['load-module', 'module-null-sink', 'sink_name=orvix_speakers',
      'sink_properties="device.bus=usb device.description=Speakers"'], { env: pulse.env });
    await pactl(['set-default-sink', 'orvix_speakers'], { env: pulse.env });
  });
  after(async () => {
    await tone?.stop();
  });

  const sinkMuted = async () =>
    /Mute: yes/.test(await pactl(['get-sink-mute', 'orvix_speakers'], { env: pulse.env }));
  // The per-channel volumes of the other program's stream, in percent.
  const toneVolumes = async () => {
    const inputs = JSON.parse(await pactl(['--format=json', 'list', 'sink-inputs'], { env: pulse.env }));
    const input = inputs.find((i) => i.properties['application.name'] === 'orvix-tone');
    return Object.values(input.volume).map((v) => Number.parseInt(v.value_percent, 10));
  };

  it('finds the default output, mutes it, and ducks and restores another program', async () => {
    await until(() => services.defaultOutputDeviceId() !== null, 'the default output');
    const device = services.defaultOutputDeviceId();
    assert.equal(typeof device, 'number');
    assert.equal(services.defaultOutputIsHeadphones(), false);

    assert.equal(services.outputMuted(), false);
    assert.equal(services.setOutputMuted(true), device);
    assert.equal(await sinkMuted(), true);
    assert.equal(services.outputMuted(), true);
    assert.equal(services.setOutputMuted(false, device), device);
    assert.equal(await sinkMuted(), false);

    assert.equal(services.otherProcessPlayingOutput(), false);
    tone = await playTone({ env: pulse.env, sink: 'orvix_speakers' });
    await until(() => services.otherProcessPlayingOutput() === true, 'the other program to play');

    // Every output device is ducked: the server's own null sink and the speakers.
    const ducked = services.duckOtherOutputs(0.2);
    assert.equal(ducked.length, 2);
    assert.ok(ducked.includes(device));
    // The level is an amplitude factor; the server shows volumes on its cubic scale.
    const percent = 100 * Math.cbrt(0.2);
    await until(async () => (await toneVolumes()).every((v) => Math.abs(v - percent) <= 1), 'the tone lowered');
    assert.equal(services.unduckOutputs(ducked), true);
    await until(async () => (await toneVolumes()).every((v) => v === 100), 'the tone restored');
  });
});

// Another host process on the same sound server: it loads the addon, then ducks ("duck") or only
// makes its first audio call ("start"), prints what it did, and ends when its standard input
// closes, or at once with process.exit() on an "exit" line.
const servicesIndex = fileURLToPath(new URL('../index.js', import.meta.url));
const hostScript = `
const services = require(process.env.ORVIX_TEST_SERVICES);
if (process.env.ORVIX_TEST_HOST === 'duck') console.log(JSON.stringify(services.duckOtherOutputs(0.2)));
else console.log(JSON.stringify(services.defaultOutputDeviceId()));
process.stdin.setEncoding('utf8').on('data', (d) => { if (d.includes('exit')) process.exit(0); });
`;
function startHost(mode, runtimeDir) {
  const child = spawn(process.execPath, ['-e', hostScript], {
    env: {
      ...process.env,
      ORVIX_TEST_SERVICES: servicesIndex,
      ORVIX_TEST_HOST: mode,
      XDG_RUNTIME_DIR: runtimeDir,
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const firstLine = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(JSON.parse(out.split('\n')[0]));
    });
    exited.then(() => reject(new Error(`host ended early: ${out}`)));
  });
  return { child, exited, firstLine };
}

describe('ducking on PulseAudio is undone whatever the host does', () => {
  let tone;
  let runtimeDir;
  const headsetName = 'orvix_bluetooth_headset_sink';
  const records = async () => (await readdir(join(runtimeDir, 'orvix')).catch(() => [])).filter((n) => n.startsWith('ducked-'));
  // The per-channel volumes of the other program's stream, in percent.
  const toneVolumes = async () => {
    const inputs = JSON.parse(await pactl(['--format=json', 'list', 'sink-inputs'], { env: pulse.env }));
    const input = inputs.find((i) => i.properties['application.name'] === 'orvix-tone');
    return Object.values(input.volume).map((v) => Number.parseInt(v.value_percent, 10));
  };
  const lowered = Math.round(100 * Math.cbrt(0.2));
  const isLowered = async () => (await toneVolumes()).every((v) => Math.abs(v - lowered) <= 1);
  const isRestored = async () => (await toneVolumes()).every((v) => v === 100);

  before(async () => {
    runtimeDir = await mkdtemp(join(tmpdir(), 'orvix-duck-host-'));
    tone = await playTone({ env: pulse.env, sink: 'orvix_speakers' });
  });
  after(async () => {
    await tone?.stop();
    await rm(runtimeDir, { recursive: true, force: true });
  });

  it('restores when the next host starts after one was killed', async () => {
    const killed = startHost('duck', runtimeDir);
    assert.ok((await killed.firstLine).length > 0);
    await until(isLowered, 'the tone lowered');
    killed.child.kill('SIGKILL');
    await killed.exited;
    assert.equal(await isLowered(), true);
    assert.equal((await records()).length, 1);

    const next = startHost('start', runtimeDir);
    await next.firstLine;
    await until(isRestored, 'the tone restored by the next host');
    await until(async () => (await records()).length === 0, 'the record removed');
    next.child.stdin.end();
    assert.deepEqual(await next.exited, { code: 0, signal: null });
  });

  for (const [how, end] of [
    ['when its event loop ends', (host) => host.child.stdin.end()],
    ['on process.exit()', (host) => host.child.stdin.write('exit\n')],
  ]) {
    it(`restores when the host exits ${how}`, async () => {
      const host = startHost('duck', runtimeDir);
      await host.firstLine;
      await until(isLowered, 'the tone lowered');
      end(host);
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.equal(await isRestored(), true);
      assert.deepEqual(await records(), []);
    });
  }

  it('restores what a worker ducked when the worker ends', async () => {
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const services = require(${JSON.stringify(servicesIndex)});
       parentPort.postMessage(services.duckOtherOutputs(0.2));
       parentPort.once('message', () => parentPort.close());`,
      { eval: true },
    );
    const ducked = await new Promise((r) => worker.once('message', r));
    assert.ok(ducked.length > 0);
    await until(isLowered, 'the tone lowered');
    const exited = new Promise((r) => worker.once('exit', r));
    worker.postMessage('end');
    assert.equal(await exited, 0);
    assert.equal(await isRestored(), true);
  });

  it('keeps a device ducked while another environment of the process holds it', async () => {
    const mine = services.duckOtherOutputs(0.2);
    await until(isLowered, 'the tone lowered');
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const services = require(${JSON.stringify(servicesIndex)});
       parentPort.postMessage(services.duckOtherOutputs(0.2));
       parentPort.once('message', () => parentPort.close());`,
      { eval: true },
    );
    assert.ok((await new Promise((r) => worker.once('message', r))).length > 0);
    const exited = new Promise((r) => worker.once('exit', r));
    worker.postMessage('end');
    assert.equal(await exited, 0);
    // The worker's teardown leaves what this thread still holds lowered.
    assert.equal(await isLowered(), true);
    assert.equal(services.unduckOutputs(mine), true);
    assert.equal(await isRestored(), true);
  });

  // A sound server that is stopped keeps its connections and answers nothing: a host that exits
  // while ducked must still exit promptly, leaving the record for the next host.
  it('exits promptly when the sound server does not answer, and the next host restores', async () => {
    const host = startHost('duck', runtimeDir);
    await host.firstLine;
    await until(isLowered, 'the tone lowered');
    const serverPid = Number((await readFile(join(pulse.dir, 'server.pid'), 'utf8')).trim());
    process.kill(serverPid, 'SIGSTOP');
    try {
      host.child.stdin.write('exit\n');
      // Without bounds each request would wait half a minute.
      const ended = await Promise.race([host.exited, sleep(20000).then(() => null)]);
      assert.deepEqual(ended, { code: 0, signal: null });
      assert.equal((await records()).length, 1);
    } finally {
      process.kill(serverPid, 'SIGCONT');
    }
    const next = startHost('start', runtimeDir);
    await next.firstLine;
    await until(isRestored, 'the tone restored by the next host');
    next.child.stdin.end();
    assert.deepEqual(await next.exited, { code: 0, signal: null });
  });

  // A duck call the stopped server never answered must not stand in the way of the undo that
  // follows once the server is back.
  it('undoes at once after a call the server did not answer', async () => {
    const first = services.duckOtherOutputs(0.2);
    await until(isLowered, 'the tone lowered');
    const serverPid = Number((await readFile(join(pulse.dir, 'server.pid'), 'utf8')).trim());
    process.kill(serverPid, 'SIGSTOP');
    try {
      services.duckOtherOutputs(0.2); // waits out its budget
    } finally {
      process.kill(serverPid, 'SIGCONT');
    }
    assert.equal(services.unduckOutputs(first), true);
    await until(isRestored, 'the tone restored');
  });

  it('restores the streams of a sink that went away, and a second duck keeps their original', async () => {
    const module = await pactl(['load-module', 'module-null-sink', `sink_name=${headsetName}`,
      'sink_properties=device.bus=bluetooth'], { env: pulse.env });
    const headsetTone = await playTone({ env: pulse.env, sink: headsetName });
    // Two programs now play; only the headset's is followed below.
    await tone.stop();
    tone = headsetTone;
    try {
      const first = services.duckOtherOutputs(0.2);
      assert.equal(first.length, 3);
      await until(isLowered, 'the tone lowered');
      // The headset goes; its stream moves to the default output, still lowered.
      await pactl(['unload-module', module], { env: pulse.env });
      await until(async () => !(await pactl(['list', 'short', 'sinks'], { env: pulse.env })).includes(headsetName),
        'the headset gone');
      assert.equal(await isLowered(), true);
      const second = services.duckOtherOutputs(0.2);
      assert.equal(second.length, 2);
      assert.equal(await isLowered(), true); // not lowered twice
      assert.equal(services.unduckOutputs(first), true);
      assert.equal(await isRestored(), true);
      assert.equal(services.unduckOutputs(second), true);
      assert.equal(await isRestored(), true);
    } finally {
      await pactl(['unload-module', module], { env: pulse.env }).catch(() => {});
    }
  });
});
