// orvix-mic-capture, orvix-audio-inputs and orvix-remote-audio on a real sound server: a private
// PulseAudio server with fake devices.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { connect } from 'node:net';
import { join } from 'node:path';

import { base64, candidates, measureTone, pcm16, phaseBreaks } from '../../../platform/sim/js/audio.mjs';
import { pactl, playTone, plugMic, recordReference, setDefaultSource, startServer } from '../../../scripts/lib/pulse.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';

const READY = '__ORVIX_MIC_READY__';

describe('on a PulseAudio server', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  async function worker(body) {
    const w = startProcess('orvix-mic-capture', [], { env: server.env });
    try {
      await w.waitForLine(READY);
      await body(w);
    } finally {
      w.closeInput();
      await Promise.race([w.exited, new Promise((r) => setTimeout(r, 3000))]);
      await w.dispose();
    }
  }

  const audioAfter = (w, from) =>
    Int16Array.from(
      w.state.lines.slice(from).filter((l) => l.startsWith('pcm ')).flatMap((l) => [...pcm16(l.slice(4))]),
    );

  it('captures a fake microphone as a 16 kHz tone of the right level', async () => {
    // -12 dBFS peak at 44.1 kHz: about -15.01 dBFS RMS after conversion.
    const mic = await plugMic({ env: server.env, name: 'usb_mic', description: 'USB Mic', bus: 'usb', rate: 44100, toneHz: 440, amplitude: 0.2512 });
    try {
      await worker(async (w) => {
        w.send(`start ${candidates(['USB Mic'])}`);
        const started = await w.waitForLine(/^started /);
        assert.equal(w.state.lines[started - 1], 'opening non-bluetooth');
        assert.match(w.state.lines[started], new RegExp(`^started \\d+\\.\\d non-bluetooth 44100 ${base64('USB Mic')}$`));
        await w.waitFor((s) => s.lines.filter((l) => l.startsWith('pcm ')).length >= 70, 10000, 'two seconds of audio');
        w.send('stop');
        await w.waitForLine('flushed');
        const { hz, rms } = measureTone(audioAfter(w, started), 16000, 3200);
        assert.ok(Math.abs(hz - 440) < 3, `frequency ${hz}`);
        const dbfs = 20 * Math.log10(rms);
        assert.ok(Math.abs(dbfs - -15.01) < 0.1, `level ${dbfs} dBFS`);
      });
    } finally {
      await mic.unplug();
    }
  });

  it('switches to the next candidate when the device goes away, and reports a loss', async () => {
    const headset = await plugMic({ env: server.env, name: 'bt_headset', description: 'Jabra Headset', bus: 'bluetooth', rate: 16000, toneHz: 300 });
    const usb = await plugMic({ env: server.env, name: 'usb_mic2', description: 'Desk Mic', bus: 'usb', rate: 48000, toneHz: 700 });
    try {
      await worker(async (w) => {
        w.send(`start ${candidates(['Jabra Headset', 'Desk Mic'])}`);
        await w.waitForLine(/^started \S+ bluetooth 16000 /);
        await headset.unplug();
        const at = await w.waitForLine(`switched non-bluetooth ${base64('Desk Mic')}`);
        await w.waitFor((s) => s.lines.slice(at).filter((l) => l.startsWith('pcm ')).length >= 40, 10000, 'audio after the switch');
        const { hz } = measureTone(audioAfter(w, at), 16000, 3200);
        assert.ok(Math.abs(hz - 700) < 5, `frequency after the switch ${hz}`);
        assert.equal(w.state.lines.filter((l) => l.startsWith('switched ')).length, 1);

        // Now the last device goes too: one retry, then "error lost".
        await usb.unplug();
        await w.waitForLine('error lost', { from: at });
        w.send('stop');
        await w.waitForLine('flushed', { from: at });
      });
    } finally {
      await headset.unplug();
      await usb.unplug();
    }
  });

  it('follows a change of the default input when the choice was automatic', async () => {
    const a = await plugMic({ env: server.env, name: 'mic_a', description: 'Mic A', bus: 'usb', toneHz: 500 });
    const b = await plugMic({ env: server.env, name: 'mic_b', description: 'Mic B', bus: 'usb', toneHz: 900 });
    try {
      await setDefaultSource('mic_a', { env: server.env });
      await worker(async (w) => {
        w.send(`start ${candidates([''])}`);
        await w.waitForLine(new RegExp(`^started \\S+ non-bluetooth 48000 ${base64('Mic A')}$`));
        await setDefaultSource('mic_b', { env: server.env });
        await w.waitForLine(`switched non-bluetooth ${base64('Mic B')}`);
        w.send('stop');
        await w.waitForLine('flushed');
      });
    } finally {
      await a.unplug();
      await b.unplug();
    }
  });

  // Kills a recording stream from the server side, through the server's command-line protocol
  // (pactl has no such command).
  async function killSourceOutput(index) {
    const socket = join(server.dir, 'cli');
    await pactl(['load-module', 'module-cli-protocol-unix', `socket=${socket}`], { env: server.env }).catch(() => {});
    await new Promise((resolve, reject) => {
      const c = connect(socket, () => c.end(`kill-source-output ${index}\n`));
      c.on('error', reject);
      c.on('close', resolve);
      c.resume();
    });
  }

  // Real devices run at every rate from telephone-band headsets to studio interfaces; at each the
  // dictation holds as much audio as it lasted, with the tone's phase unbroken, as a plain
  // recording of the same microphone does.
  for (const rate of [8000, 11025, 44100, 96000, 192000]) {
    it(`keeps every sample of a ${rate} Hz microphone`, async (t) => {
      const name = `studio_interface_mic_${rate}`;
      const mic = await plugMic({ env: server.env, name, description: `Studio Interface ${rate} Hz Input`, bus: 'usb', rate, toneHz: 440, amplitude: 0.5 });
      try {
        await worker(async (w) => {
          const ref = recordReference({ env: server.env, source: name, latencyMsec: 10 });
          w.send(`start ${candidates([`Studio Interface ${rate} Hz Input`])}`);
          const started = await w.waitForLine(new RegExp(`^started \\S+ non-bluetooth ${rate} `));
          const startedAt = performance.now();
          await new Promise((r) => setTimeout(r, 2500));
          const stoppedAt = performance.now();
          w.send('stop');
          await w.waitForLine('flushed');
          const refSamples = await ref.stop();
          const got = audioAfter(w, started);
          const seconds = (stoppedAt - startedAt) / 1000;
          const ratio = got.length / (seconds * 16000);
          const breaks = phaseBreaks(got, { hz: 440, amplitude: 0.5 });
          const refBreaks = phaseBreaks(refSamples.subarray(1600), { hz: 440, amplitude: 0.5 });
          const note = `${got.length} samples in ${seconds.toFixed(3)} s (x${ratio.toFixed(3)}), ${breaks.length} phase breaks; reference ${refSamples.length} samples, ${refBreaks.length} breaks`;
          t.diagnostic(note);
          // Lost blocks showed as 10 to 30 % missing and a break every few hundred samples.
          assert.ok(ratio > 0.95 && ratio < 1.08, note);
          assert.ok(breaks.length <= Math.max(2, refBreaks.length + 2), note);
          assert.ok(Math.abs(measureTone(got, 16000, 1600).hz - 440) < 3, note);
        });
      } finally {
        await mic.unplug();
      }
    });
  }

  it('treats a recording stream the server ended as its microphone lost', async () => {
    const a = await plugMic({ env: server.env, name: 'conference_room_usb_mic', description: 'Conference Room USB Microphone', bus: 'usb', toneHz: 500 });
    const b = await plugMic({ env: server.env, name: 'laptop_headset_jack_mic', description: 'Headset Jack Microphone', bus: 'pci', toneHz: 900 });
    try {
      await worker(async (w) => {
        w.send(`start ${candidates(['Conference Room USB Microphone', 'Headset Jack Microphone'])}`);
        await w.waitForLine(new RegExp(`^started \\S+ non-bluetooth 48000 ${base64('Conference Room USB Microphone')}$`));
        // Our recording stream, killed by the server (as a sound settings program may do).
        const streams = (await pactl(['list', 'short', 'source-outputs'], { env: server.env })).split('\n');
        const sources = Object.fromEntries(
          (await pactl(['list', 'short', 'sources'], { env: server.env })).split('\n').map((l) => l.split('\t')).map((c) => [c[0], c[1]]),
        );
        const ours = streams.map((l) => l.split('\t')).filter((c) => sources[c[1]] === 'conference_room_usb_mic');
        assert.equal(ours.length, 1, streams.join('\n'));
        const from = w.state.lines.length;
        await killSourceOutput(ours[0][0]);
        const at = await w.waitForLine(`switched non-bluetooth ${base64('Headset Jack Microphone')}`, { from });
        await w.waitFor((s) => s.lines.slice(at).filter((l) => l.startsWith('pcm ')).length >= 20, 10000, 'audio after the switch');
        assert.ok(Math.abs(measureTone(audioAfter(w, at), 16000, 1600).hz - 900) < 5);
        w.send('stop');
        await w.waitForLine('flushed', { from });
        // The next dictation opens a new stream on the first microphone.
        const next = w.state.lines.length;
        w.send(`start ${candidates(['Conference Room USB Microphone'])}`);
        assert.equal(w.state.lines[(await w.waitForLine(/^started /, { from: next })) - 1], 'opening non-bluetooth');
        w.send('stop');
        await w.waitForLine('flushed', { from: next });
      });
    } finally {
      await a.unplug();
      await b.unplug();
    }
  });

  it('lists fake USB, Bluetooth and built-in microphones', async () => {
    const mics = [
      await plugMic({ env: server.env, name: 'inv_usb', description: 'USB Mic', bus: 'usb' }),
      await plugMic({ env: server.env, name: 'inv_bt', description: 'BT Headset', bus: 'bluetooth' }),
      await plugMic({ env: server.env, name: 'inv_int', description: 'Internal Mic', bus: 'pci', formFactor: 'internal' }),
    ];
    try {
      await setDefaultSource('inv_bt', { env: server.env });
      const p = startProcess('orvix-audio-inputs', [], { env: server.env });
      p.closeInput();
      assert.deepEqual(await p.exited, { code: 0, signal: null });
      const doc = JSON.parse(p.state.lines[0]);
      const byId = Object.fromEntries(doc.devices.map((d) => [d.id, d]));
      assert.deepEqual(byId.inv_usb, { id: 'inv_usb', name: 'USB Mic', transport: 'non-bluetooth', kind: 'wired', lidSide: false, isDefault: false });
      assert.deepEqual(byId.inv_bt, { id: 'inv_bt', name: 'BT Headset', transport: 'bluetooth', kind: 'bluetooth', lidSide: false, isDefault: true });
      assert.equal(byId.inv_int.kind, 'built-in');
      assert.equal(byId.inv_int.transport, 'non-bluetooth');
      assert.ok(doc.devices.every((d) => !d.id.endsWith('.monitor')), 'monitors are not inputs');
      assert.equal(doc.lidClosed, false);
    } finally {
      for (const m of mics) await m.unplug();
    }
  });

  it('streams what the default sink plays as remote audio', async () => {
    const tone = await playTone({ env: server.env, toneHz: 1000, amplitude: 0.5 });
    const r = startProcess('orvix-remote-audio', [], { env: server.env });
    try {
      await r.waitFor((s) => s.lines.length >= 9, 10000, 'readiness and eight chunks');
      assert.equal(r.state.lines[0], '__ORVIX_REMOTE_AUDIO_READY__');
      const chunks = r.state.lines.slice(1);
      for (const l of chunks) assert.equal(l.length, 10924);
      const samples = Int16Array.from(chunks.flatMap((l) => [...pcm16(l)]));
      const { hz, rms } = measureTone(samples, 16000, 8000);
      assert.ok(Math.abs(hz - 1000) < 5, `frequency ${hz}`);
      assert.ok(Math.abs(rms - 0.5 / Math.SQRT2) < 0.02, `level ${rms}`);
      r.kill('SIGTERM');
      assert.deepEqual(await r.exited, { code: 0, signal: null });
    } finally {
      await r.dispose();
      await tone.stop();
    }
  });
});

describe('on a PulseAudio server that restarts', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  // The server dies mid-dictation and comes back (with the microphone, as its modules load again):
  // the worker says what became of the dictation, ends it cleanly on "stop", and the next
  // dictation records again.
  it('ends or resumes a dictation cleanly and records the next one', async (t) => {
    const options = { env: server.env, name: 'usb_podcast_microphone', description: 'USB Podcast Microphone', bus: 'usb', toneHz: 600 };
    await plugMic(options);
    const w = startProcess('orvix-mic-capture', [], { env: server.env });
    try {
      await w.waitForLine(READY);
      w.send(`start ${candidates(['USB Podcast Microphone'])}`);
      await w.waitForLine(/^started /);
      const from = w.state.lines.length;
      await server.restart();
      await plugMic(options);
      const outcome = await w.waitForLine(/^(switched|error) /, { from, timeoutMs: 15000 });
      t.diagnostic(`after the restart: ${w.state.lines[outcome]}`);
      assert.match(w.state.lines[outcome], new RegExp(`^(switched non-bluetooth ${base64('USB Podcast Microphone')}|error lost)$`));
      w.send('stop');
      await w.waitForLine('flushed', { from });
      const next = w.state.lines.length;
      w.send(`start ${candidates(['USB Podcast Microphone'])}`);
      const started = await w.waitForLine(/^started /, { from: next });
      await w.waitFor((s) => s.lines.slice(started).filter((l) => l.startsWith('pcm ')).length >= 20, 10000, 'audio of the next dictation');
      const samples = Int16Array.from(w.state.lines.slice(started).filter((l) => l.startsWith('pcm ')).flatMap((l) => [...pcm16(l.slice(4))]));
      assert.ok(Math.abs(measureTone(samples, 16000, 1600).hz - 600) < 5);
      w.send('stop');
      await w.waitForLine('flushed', { from: next });
    } finally {
      w.closeInput();
      await Promise.race([w.exited, new Promise((r) => setTimeout(r, 3000))]);
      await w.dispose();
    }
  });
});
