// The private sound server and fake devices of scripts/lib/pulse.mjs, checked with pactl / parec.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { pactl, playTone, plugMic, setDefaultSource, startServer } from '../lib/pulse.mjs';
import { wavFile } from '../lib/wav.mjs';

const run = promisify(execFile);
let server;

before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

// Records `ms` of mono float32 from `device` and returns the samples.
function record(device, ms, rate = 48000) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      'parec',
      [`--device=${device}`, '--latency-msec=10', '--raw', '--format=float32le', '--channels=1', `--rate=${rate}`],
      { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] },
    );
    const chunks = [];
    let bytes = 0;
    child.stdout.on('data', (d) => {
      chunks.push(d);
      bytes += d.length;
      if (bytes >= (rate * ms * 4) / 1000) child.kill('SIGTERM');
    });
    child.once('error', reject);
    child.once('exit', () => {
      const all = Buffer.concat(chunks);
      resolve(new Float32Array(all.buffer, all.byteOffset, Math.floor(all.length / 4)));
    });
  });
}

function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

// Rising zero crossings per second.
function frequency(samples, rate) {
  let crossings = 0;
  for (let i = 1; i < samples.length; ++i) if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  return (crossings * rate) / samples.length;
}

function wav16(rate, seconds, hz, amplitude) {
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; ++i) {
    data.writeInt16LE(Math.round(32767 * amplitude * Math.sin((2 * Math.PI * hz * i) / rate)), i * 2);
  }
  return wavFile(data, rate);
}

test('a plugged microphone carries its properties and its tone, and unplugs cleanly', async () => {
  const mic = await plugMic({
    env: server.env,
    name: 'node_mic',
    description: 'Node Mic',
    bus: 'usb',
    formFactor: 'webcam',
    toneHz: 500,
    amplitude: 0.5,
  });
  const sources = await pactl(['list', 'sources'], { env: server.env });
  assert.match(sources, /Name: node_mic\n[\s\S]*?device\.bus = "usb"/);
  assert.match(sources, /device\.description = "Node Mic"/);
  assert.match(sources, /device\.form_factor = "webcam"/);

  const samples = await record('node_mic', 500);
  assert.ok(Math.abs(frequency(samples, 48000) - 500) < 10);
  assert.ok(Math.abs(rms(samples) - 0.5 / Math.SQRT2) < 0.02);

  await setDefaultSource('node_mic', { env: server.env });
  assert.equal(await pactl(['get-default-source'], { env: server.env }), 'node_mic');

  await mic.unplug();
  const left = await pactl(['list', 'short', 'sources'], { env: server.env });
  assert.doesNotMatch(left, /node_mic/);
  // The player went first: nothing was moved to the default sink.
  assert.equal(await pactl(['list', 'short', 'sink-inputs'], { env: server.env }), '');
});

test('a WAV file plays on loop through a fake microphone', async () => {
  const path = join(server.dir, 'tone.wav');
  await writeFile(path, wav16(16000, 1, 250, 0.25));
  const mic = await plugMic({ env: server.env, name: 'wav_mic', wav: path, rate: 48000 });
  try {
    const samples = await record('wav_mic', 1500);
    assert.ok(Math.abs(frequency(samples, 48000) - 250) < 10);
  } finally {
    await mic.unplug();
  }
});

test('a tone played into the default sink reaches its monitor', async () => {
  const tone = await playTone({ env: server.env, toneHz: 800, amplitude: 0.25 });
  try {
    const samples = await record('orvix_null.monitor', 500);
    assert.ok(Math.abs(frequency(samples, 48000) - 800) < 15);
  } finally {
    await tone.stop();
  }
});

test('stop ends the server and everything it started', async () => {
  const other = await startServer();
  const pid = Number((await run('cat', [join(other.dir, 'server.pid')])).stdout);
  await other.stop();
  await other.stop();
  assert.equal(existsSync(other.dir), false);
  const state = existsSync(`/proc/${pid}/stat`)
    ? (await run('cat', [`/proc/${pid}/stat`])).stdout.split(') ')[1][0]
    : 'gone';
  assert.ok(state === 'gone' || state === 'Z', `server state ${state}`);
});
