// The services addon on Linux's own services, loaded as the host loads it: a private X display
// (the paste chord, the clipboard) and a private sound server (the output device, muting, ducking
// another program's sound). The keyboard watcher addon runs in the same process and must not take
// the chord for the user's typing.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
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
