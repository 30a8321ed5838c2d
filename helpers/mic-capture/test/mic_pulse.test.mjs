// orvix-mic-capture, orvix-audio-inputs and orvix-remote-audio on a real sound server: a private
// PulseAudio server with fake devices.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { base64, candidates, measureTone, pcm16 } from '../../../platform/sim/js/audio.mjs';
import { playTone, plugMic, setDefaultSource, startServer } from '../../../scripts/lib/pulse.mjs';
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
