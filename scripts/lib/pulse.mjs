// A private PulseAudio server and fake audio devices, for node tests and the demo.
//
//   const server = await startServer();           // private server; server.env has PULSE_SERVER
//   const mic = await plugMic({ env: server.env, name: 'usb_mic', description: 'USB Mic',
//                               bus: 'usb', rate: 48000, toneHz: 440, amplitude: 0.25 });
//   await setDefaultSource(mic.sourceName, { env: server.env });
//   const tone = await playTone({ env: server.env, toneHz: 1000 });   // into the default sink
//   await tone.stop(); await mic.unplug(); await server.stop();
//
// Every function takes the server through `env` (PULSE_SERVER); without it, process.env is used.
//
// A fake microphone is a null sink fed by a pacat player (a continuous tone or a WAV file on
// loop), plus a module-remap-source on the sink's monitor that carries the device properties
// (description, bus, form factor). The player asks for 100 ms of latency so that the null sink
// runs in small blocks, and plugMic records from the new source until audio flows, so that the
// source is live when it returns. Unplugging stops the player first (unloading a sink with a
// player in it would move the player to the default sink), then unloads the remap source and the
// sink.
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { withoutPreload } from './process.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const serverScript = resolve(here, '../pulse-server.sh');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a private server in a new temporary folder. stop() ends it and removes the folder; the
// server also ends by itself once this process has gone.
export async function startServer({ owner = process.pid } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'orvix-pulse-'));
  let out;
  try {
    ({ stdout: out } = await run('bash', [serverScript, 'start', dir, String(owner)], {
      env: withoutPreload(process.env),
    }));
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(`could not start the private sound server: ${err.stderr || err.message}`);
  }
  const server = /^PULSE_SERVER=(.*)$/m.exec(out)[1];
  const env = {
    ...withoutPreload(process.env),
    PULSE_SERVER: server,
    PULSE_CLIENTCONFIG: join(dir, 'client.conf'),
  };
  let stopped = false;
  return {
    dir,
    server,
    env,
    // Kills the server (as a crash would) and starts a new one on the same socket, with the
    // same start-up devices; `downMs` is how long there is no server. Resolves once the new one
    // answers. Devices plugged in since the start are gone, as on a real restart.
    async restart({ downMs = 0 } = {}) {
      await run('bash', [serverScript, 'stop', dir]);
      if (downMs > 0) await sleep(downMs);
      await run('bash', [serverScript, 'start', dir, String(owner)], { env: withoutPreload(process.env) });
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [serverScript, 'stop', dir]).catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export async function pactl(args, { env = process.env } = {}) {
  const { stdout } = await run('pactl', args, { env: withoutPreload(env) });
  return stdout.trim();
}

export async function setDefaultSource(name, { env = process.env } = {}) {
  await pactl(['set-default-source', name], { env });
}

export async function setDefaultSink(name, { env = process.env } = {}) {
  await pactl(['set-default-sink', name], { env });
}

// Module arguments are parsed by the server: values go in double quotes, proplist values inside
// them in single quotes, so neither kind of quote may appear in the text itself.
function quoteProp(value) {
  const text = String(value);
  if (/['"\\]/.test(text)) throw new Error(`quotes are not supported in device properties: ${text}`);
  return `'${text}'`;
}

function checkName(name) {
  if (!/^[A-Za-z0-9_.-]+$/.test(name)) throw new Error(`bad device name: ${name}`);
}

// Endless float32 interleaved chunks of a sine (same signal on every channel), 50 ms each.
function* sineChunks({ toneHz, amplitude, rate, channels }) {
  const frames = Math.round(rate / 20);
  let phase = 0;
  const step = (2 * Math.PI * toneHz) / rate;
  for (;;) {
    const chunk = Buffer.alloc(frames * channels * 4);
    for (let i = 0; i < frames; ++i) {
      const v = amplitude * Math.sin(phase);
      phase += step;
      if (phase > 2 * Math.PI) phase -= 2 * Math.PI;
      for (let c = 0; c < channels; ++c) chunk.writeFloatLE(v, (i * channels + c) * 4);
    }
    yield chunk;
  }
}

// The PCM data of a WAV file (16-bit integer or 32-bit float), with its pacat format.
async function readWav(path) {
  const data = await readFile(path);
  if (data.toString('ascii', 0, 4) !== 'RIFF' || data.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${path}: not a WAV file`);
  }
  let offset = 12;
  let format = null;
  while (offset + 8 <= data.length) {
    const id = data.toString('ascii', offset, offset + 4);
    const size = data.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      const tag = data.readUInt16LE(body);
      const channels = data.readUInt16LE(body + 2);
      const rate = data.readUInt32LE(body + 4);
      const bits = data.readUInt16LE(body + 14);
      const sampleFormat =
        (tag === 1 || tag === 0xfffe) && bits === 16 ? 's16le' : tag === 3 && bits === 32 ? 'float32le' : null;
      if (!sampleFormat) throw new Error(`${path}: only 16-bit PCM or 32-bit float WAV files`);
      format = { sampleFormat, channels, rate };
    } else if (id === 'data') {
      if (!format) throw new Error(`${path}: data before format`);
      return { ...format, pcm: data.subarray(body, Math.min(body + size, data.length)) };
    }
    offset = body + size + (size & 1);
  }
  throw new Error(`${path}: no audio data`);
}

function* loopChunks(pcm, bytesPerFrame) {
  const chunkBytes = Math.max(bytesPerFrame, Math.floor(8192 / bytesPerFrame) * bytesPerFrame);
  const usable = pcm.length - (pcm.length % bytesPerFrame);
  if (usable === 0) throw new Error('empty WAV file');
  for (let at = 0; ; at = (at + chunkBytes) % usable) {
    yield pcm.subarray(at, Math.min(at + chunkBytes, usable));
  }
}

// Starts pacat playing `chunks` (an endless generator) into `sink`. Resolves once pacat runs.
function startPlayer({ env, sink, sampleFormat, rate, channels, chunks, clientName }) {
  const args = [
    '--playback',
    '--raw',
    `--format=${sampleFormat}`,
    `--rate=${rate}`,
    `--channels=${channels}`,
    '--latency-msec=100',
    `--client-name=${clientName}`,
  ];
  if (sink) args.push(`--device=${sink}`);
  const child = spawn('pacat', args, { env: withoutPreload(env), stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const source = Readable.from(chunks, { objectMode: false, highWaterMark: 4 });
  source.pipe(child.stdin);
  // A closed pipe at stop is expected.
  child.stdin.on('error', () => {});
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    exited,
    stderr: () => stderr,
    async stop() {
      source.unpipe(child.stdin);
      source.destroy();
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

async function waitFor(what, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Records from `source` until the first audio arrives. A source made on a fresh null sink's
// monitor delivers its first recording only after about 2 s (the sink's first long block); once
// that has happened it answers within a few milliseconds, as a live microphone does.
function primeSource(source, env, timeoutMs = 6000) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      'parec',
      [`--device=${source}`, '--latency-msec=10', '--raw', '--format=float32le', '--channels=1'],
      { env: withoutPreload(env), stdio: ['ignore', 'pipe', 'ignore'] },
    );
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no audio from ${source} within ${timeoutMs} ms`));
    }, timeoutMs);
    child.stdout.once('data', () => {
      clearTimeout(timer);
      child.kill('SIGTERM');
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

async function sinkState(name, env) {
  const lines = (await pactl(['list', 'short', 'sinks'], { env })).split('\n');
  for (const line of lines) {
    const cols = line.split('\t');
    if (cols[1] === name) return cols[cols.length - 1];
  }
  return null;
}

// Plugs a fake live microphone. Options: name (the source name), description, bus (device.bus),
// formFactor (device.form_factor), rate, channels, and either toneHz + amplitude (peak, 0..1) for
// a continuous sine or wav (a file played on loop).
export async function plugMic({
  env = process.env,
  name = 'orvix_mic',
  description = 'Test Microphone',
  bus,
  formFactor,
  rate = 48000,
  channels = 1,
  toneHz = 440,
  amplitude = 0.25,
  wav,
} = {}) {
  checkName(name);
  const sinkName = `${name}_feed`;
  const props = [`device.description=${quoteProp(description)}`];
  if (bus !== undefined) props.push(`device.bus=${quoteProp(bus)}`);
  if (formFactor !== undefined) props.push(`device.form_factor=${quoteProp(formFactor)}`);

  // How to unload what was loaded, in loading order.
  const unloads = [];
  let player = null;
  // beforeSourceUnload (optional) runs once the player has stopped, just before the source goes.
  const unplug = async ({ beforeSourceUnload } = {}) => {
    if (player) await player.stop();
    player = null;
    if (beforeSourceUnload) beforeSourceUnload();
    while (unloads.length) {
      await unloads.pop()();
    }
  };
  try {
    unloads.push((await addSink({ env, name: sinkName, rate, channels, description: `Feed of ${description}` })).unload);
    let format;
    let chunks;
    if (wav) {
      const w = await readWav(wav);
      format = { sampleFormat: w.sampleFormat, rate: w.rate, channels: w.channels };
      chunks = loopChunks(w.pcm, w.channels * (w.sampleFormat === 's16le' ? 2 : 4));
    } else {
      format = { sampleFormat: 'float32le', rate, channels };
      chunks = sineChunks({ toneHz, amplitude, rate, channels });
    }
    player = startPlayer({ env, sink: sinkName, ...format, chunks, clientName: `feed-${name}` });
    const remap = await pactl(
      [
        'load-module',
        'module-remap-source',
        `source_name=${name}`,
        `master=${sinkName}.monitor`,
        `channels=${channels}`,
        `source_properties="${props.join(' ')}"`,
      ],
      { env },
    );
    unloads.push(() => pactl(['unload-module', remap], { env }).catch(() => {}));
    const p = player;
    await waitFor(`the feed of ${name} to run`, async () => {
      if (p.child.exitCode !== null) throw new Error(`pacat ended: ${p.stderr()}`);
      return (await sinkState(sinkName, env)) === 'RUNNING';
    });
    await primeSource(name, env);
  } catch (err) {
    await unplug();
    throw err;
  }
  return { sourceName: name, sinkName, unplug };
}

// Plays a continuous sine into `sink` (default: the default sink) until stop().
export async function playTone({
  env = process.env,
  toneHz = 1000,
  amplitude = 0.25,
  rate = 48000,
  channels = 2,
  sink,
} = {}) {
  const player = startPlayer({
    env,
    sink,
    sampleFormat: 'float32le',
    rate,
    channels,
    chunks: sineChunks({ toneHz, amplitude, rate, channels }),
    clientName: 'orvix-tone',
  });
  const target = sink ?? (await pactl(['get-default-sink'], { env }));
  try {
    await waitFor('the tone to play', async () => {
      if (player.child.exitCode !== null) throw new Error(`pacat ended: ${player.stderr()}`);
      return (await sinkState(target, env)) === 'RUNNING';
    });
    await primeSource(`${target}.monitor`, env);
  } catch (err) {
    await player.stop();
    throw err;
  }
  return { stop: () => player.stop() };
}

// Loads a null sink `name` of any rate and channel count. unload() removes it again (stop its
// players first, or they move to the default sink).
export async function addSink({ env = process.env, name, rate = 48000, channels = 2, description = name } = {}) {
  checkName(name);
  const module = await pactl(
    [
      'load-module',
      'module-null-sink',
      `sink_name=${name}`,
      `rate=${rate}`,
      `channels=${channels}`,
      `sink_properties="device.description=${quoteProp(description)}"`,
    ],
    { env },
  );
  return {
    name,
    monitor: `${name}.monitor`,
    unload: () => pactl(['unload-module', module], { env }).catch(() => {}),
  };
}

// Records `source` the plain way, as 16 kHz mono 16-bit PCM through parec, for comparison with
// another recording of it. stop() ends the recording and answers the samples. parec hands its
// audio over in blocks of about 2 s unless `latencyMsec` asks for smaller ones: leave it running
// that long after what it should hear.
export function recordReference({ env = process.env, source, latencyMsec } = {}) {
  const args = [`--device=${source}`, '--format=s16le', '--rate=16000', '--channels=1', '--raw'];
  if (latencyMsec) args.push(`--latency-msec=${latencyMsec}`);
  const child = spawn('parec', args, { env: withoutPreload(env), stdio: ['ignore', 'pipe', 'ignore'] });
  const parts = [];
  child.stdout.on('data', (d) => parts.push(d));
  const exited = new Promise((r) => child.once('exit', r));
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      const bytes = Buffer.concat(parts);
      const samples = new Int16Array(bytes.length >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(2 * i);
      return samples;
    },
  };
}
