// orvix-remote-audio on a private PulseAudio server: every sample of what the default sink plays
// arrives once and in order (compared with a plain recording of the same monitor), the tap follows
// the default sink to another output, and a sound-server restart is survived or reported.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { pcm16 } from '../../../platform/sim/js/audio.mjs';
import { addSink, playTone, recordReference, setDefaultSink, startServer } from '../../../scripts/lib/pulse.mjs';
import { sleep, startProcess } from '../../../scripts/lib/process.mjs';

const READY = '__ORVIX_REMOTE_AUDIO_READY__';
const ERR = '__ORVIX_REMOTE_AUDIO_ERR__';
const RATE = 16000;
// Tones with no whole number of periods in 1, 10, 20, 100 or 256 ms, so that a lost or repeated
// block of any of those sizes moves their phase.
const TONE_A = 437;
const TONE_B = 743;
// How long the tap waits for a sound server that went away (kRecordingReturnMs).
const RETURN_MS = 5000;

// --- Reading recordings ---------------------------------------------------------------------

// The first and last sample louder than half the recording's peak: where the tone plays.
function toneSpan(x) {
  let peak = 0;
  for (const v of x) peak = Math.max(peak, Math.abs(v));
  let first = -1;
  let last = -1;
  for (let i = 0; i < x.length; i++) {
    if (Math.abs(x[i]) > peak / 2) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return { first, last, peak, samples: first < 0 ? 0 : last - first + 1 };
}

// Places in [from, to) where a tone of `hz` and peak `peak` stops following its own course: a sine
// sample is 2 cos(w) times the one before minus the one before that, so a lost or repeated stretch
// leaves a residual. Disturbed samples closer than 80 samples count as one place.
function phaseBreaks(x, from, to, hz, peak) {
  const c = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  const limit = 0.02 * peak;
  let breaks = 0;
  let last = -Infinity;
  for (let n = Math.max(from, 1); n + 1 < Math.min(to, x.length); n++) {
    if (Math.abs(x[n + 1] - c * x[n] + x[n - 1]) <= limit) continue;
    if (n - last > 80) breaks++;
    last = n;
  }
  return breaks;
}

function toneFigures(x, hz) {
  const span = toneSpan(x);
  // The tone's onset and end ring in the filters: leave them out.
  const breaks = phaseBreaks(x, span.first + 200, span.last - 200, hz, span.peak);
  return { samples: span.samples, breaks };
}

// Power of `hz` in x[from, from + n) (Goertzel).
function power(x, from, n, hz) {
  const c = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < from + n; i++) {
    const s = x[i] / 32768 + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// The recording as 100 ms windows, each 'A', 'B' or '.' (neither tone).
function windows(x) {
  let out = '';
  for (let at = 0; at + 1600 <= x.length; at += 1600) {
    const a = power(x, at, 1600, TONE_A);
    const b = power(x, at, 1600, TONE_B);
    out += a > 1e-3 && a > 10 * b ? 'A' : b > 1e-3 && b > 10 * a ? 'B' : '.';
  }
  return out;
}

// --- Running the helper -----------------------------------------------------------------------

function startRemote(env) {
  const r = startProcess('orvix-remote-audio', [], { env });
  return {
    r,
    // Every data line so far, checked and decoded.
    samples() {
      const lines = r.state.lines;
      assert.equal(lines[0], READY);
      const data = lines.slice(1).filter((l) => !l.startsWith(ERR));
      for (const l of data) assert.equal(l.length, 10924, `a data line: ${l.slice(0, 60)}`);
      return Int16Array.from(data.flatMap((l) => [...pcm16(l)]));
    },
  };
}

describe('the tone figures', () => {
  it('see a lost and a repeated block of a recording', () => {
    const tone = Int16Array.from({ length: 3 * RATE }, (_, i) => Math.round(16384 * Math.sin((2 * Math.PI * TONE_A * i) / RATE)));
    const recording = (x) => Int16Array.from([...new Int16Array(4000), ...x, ...new Int16Array(4000)]);
    const block = 320; // 20 ms
    const at = 20000;
    const lost = [...tone.subarray(0, at), ...tone.subarray(at + block)];
    const repeated = [...tone.subarray(0, at + block), ...tone.subarray(at)];
    // The span is found to within a period of the tone (37 samples) at each end.
    const near = (figures, samples, breaks) => {
      assert.equal(figures.breaks, breaks);
      assert.ok(Math.abs(figures.samples - samples) < 40, `${figures.samples} samples for ${samples}`);
    };
    near(toneFigures(recording(tone), TONE_A), tone.length, 0);
    near(toneFigures(recording(lost), TONE_A), tone.length - block, 1);
    near(toneFigures(recording(repeated), TONE_A), tone.length + block, 1);
  });
});

describe('orvix-remote-audio on a PulseAudio server', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  // Sinks of several layouts, each checked against parec recording the same monitor at the same
  // time: as many tone samples, and no break in the tone's phase.
  const layouts = [
    { name: '44.1 kHz stereo', rate: 44100, channels: 2 },
    { name: '48 kHz stereo', rate: 48000, channels: 2 },
    { name: '48 kHz 5.1', rate: 48000, channels: 6 },
  ];
  for (const layout of layouts) {
    it(`keeps every sample of a tone played on a ${layout.name} sink`, async () => {
      const { env } = server;
      const sink = await addSink({ env, name: `orvix_remote_${layout.rate}_${layout.channels}ch_output`, rate: layout.rate, channels: layout.channels });
      await setDefaultSink(sink.name, { env });
      const remote = startRemote(env);
      const reference = recordReference({ env, source: sink.monitor });
      try {
        await remote.r.waitForLine(READY);
        await sleep(500);
        const tone = await playTone({ env, sink: sink.name, rate: layout.rate, channels: layout.channels, toneHz: TONE_A, amplitude: 0.5 });
        await sleep(4000);
        await tone.stop();
        // Past the pending chunk and parec's 2 s blocks.
        await sleep(2500);
        remote.r.kill('SIGTERM');
        assert.deepEqual(await remote.r.exited, { code: 0, signal: null });
        const ours = toneFigures(remote.samples(), TONE_A);
        const plain = toneFigures(await reference.stop(), TONE_A);
        console.log(`${layout.name}: ${ours.samples} tone samples (reference ${plain.samples}), ${ours.breaks} phase breaks (reference ${plain.breaks})`);
        assert.ok(plain.samples > 3 * RATE, `the reference heard the tone: ${plain.samples}`);
        // A lost or repeated 20 ms block would be 320 samples.
        assert.ok(Math.abs(ours.samples - plain.samples) <= 160, `tone samples ${ours.samples}, reference ${plain.samples}`);
        assert.equal(ours.breaks, 0);
      } finally {
        await reference.stop();
        await remote.r.dispose();
        await setDefaultSink('orvix_null', { env });
        await sink.unload();
      }
    });
  }

  it('follows the default sink to another output and past its unplugging', async () => {
    const { env } = server;
    const speakers = await addSink({ env, name: 'orvix_remote_speakers_48k', rate: 48000, channels: 2 });
    const headset = await addSink({ env, name: 'orvix_remote_headset_16k', rate: 16000, channels: 1 });
    await setDefaultSink(speakers.name, { env });
    const remote = startRemote(env);
    const tones = [];
    try {
      await remote.r.waitForLine(READY);
      const readyAt = Date.now();
      tones.push(await playTone({ env, sink: speakers.name, rate: 48000, channels: 2, toneHz: TONE_A, amplitude: 0.5 }));
      tones.push(await playTone({ env, sink: headset.name, rate: 16000, channels: 1, toneHz: TONE_B, amplitude: 0.5 }));
      await sleep(2000);
      // The speakers' player ends first: the server moves the streams of the old default sink to
      // the new one, and the headset's monitor would then carry both tones.
      await tones.shift().stop();
      await setDefaultSink(headset.name, { env });
      await sleep(2500);
      // The headset goes away while it is recorded: the tap moves on to the next default.
      await tones.pop().stop();
      await headset.unload();
      await sleep(1500);
      const stoppedAt = Date.now();
      remote.r.kill('SIGTERM');
      assert.deepEqual(await remote.r.exited, { code: 0, signal: null });

      const x = remote.samples();
      const w = windows(x);
      console.log(`windows of 100 ms: ${w}`);
      console.log(`${x.length} samples for ${stoppedAt - readyAt} ms after readiness`);
      assert.ok(!remote.r.state.lines.some((l) => l.startsWith(ERR)));
      // The speakers' tone, then the headset's, with at most a short silence between.
      const switched = /^[^B]*?A{10,}(\.{0,5})B{15,}/.exec(w);
      assert.ok(switched, `first tone A, then tone B: ${w}`);
      const bTone = w.indexOf('B');
      const bEnd = w.lastIndexOf('B');
      const breaks = phaseBreaks(x, bTone * 1600 + 1600, bEnd * 1600, TONE_B, 0.5 * 32768);
      assert.equal(breaks, 0, 'the headset tone is whole');
      // Nothing heard was dropped and gaps were bridged: the audio keeps pace with the clock
      // (within the pending chunk and the latencies).
      assert.ok(Math.abs(x.length - ((stoppedAt - readyAt) * RATE) / 1000) < 0.75 * RATE, `${x.length} samples`);
    } finally {
      for (const t of tones) await t.stop();
      await remote.r.dispose();
      await setDefaultSink('orvix_null', { env });
      await speakers.unload();
      await headset.unload();
    }
  });
});

describe('orvix-remote-audio when the sound server restarts', () => {
  it('goes on recording the new server after a short absence, reporting nothing', async () => {
    const server = await startServer();
    const remote = startRemote(server.env);
    const tones = [];
    try {
      await remote.r.waitForLine(READY);
      const readyAt = Date.now();
      tones.push(await playTone({ env: server.env, toneHz: TONE_A, amplitude: 0.5 }));
      await sleep(1500);
      await server.restart({ downMs: 1000 });
      tones.push(await playTone({ env: server.env, toneHz: TONE_B, amplitude: 0.5 }));
      await sleep(2000);
      for (const t of tones.splice(0)) await t.stop();
      await sleep(800);
      assert.equal(remote.r.state.exit, null, 'still running');
      const stoppedAt = Date.now();
      remote.r.kill('SIGTERM');
      assert.deepEqual(await remote.r.exited, { code: 0, signal: null });
      const x = remote.samples();
      const w = windows(x);
      console.log(`windows of 100 ms across the restart: ${w}`);
      console.log(`${x.length} samples for ${stoppedAt - readyAt} ms after readiness`);
      assert.ok(!remote.r.state.lines.some((l) => l.startsWith(ERR)));
      assert.match(w, /A{10,}\.+B{15,}/);
      // The time without a server is there as silence.
      assert.ok(Math.abs(x.length - ((stoppedAt - readyAt) * RATE) / 1000) < 0.75 * RATE, `${x.length} samples`);
    } finally {
      for (const t of tones) await t.stop();
      await remote.r.dispose();
      await server.stop();
    }
  });

  it('ends with one stream_error line and status 1 when the server stays away', async () => {
    const server = await startServer();
    const remote = startRemote(server.env);
    try {
      await remote.r.waitFor((s) => s.lines.length >= 3, 10000, 'readiness and two chunks');
      const killedAt = Date.now();
      await server.stop();
      await remote.r.waitFor((s) => s.exit, RETURN_MS + 20000, 'the end');
      const took = Date.now() - killedAt;
      const lines = remote.r.state.lines;
      console.log(`after ${took} ms: ${lines.at(-1)}`);
      assert.deepEqual(remote.r.state.exit, { code: 1, signal: null });
      assert.match(lines.at(-1), new RegExp(`^${ERR}stream_error:System audio recording ended`));
      assert.equal(lines.filter((l) => l.startsWith(ERR)).length, 1);
      // It waited for the server the whole time it promised.
      assert.ok(took >= RETURN_MS - 100, `ended after ${took} ms`);
      remote.samples();
    } finally {
      await remote.r.dispose();
      await server.stop();
    }
  });
});
