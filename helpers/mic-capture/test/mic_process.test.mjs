// orvix-mic-capture as the host runs it: commands on standard input, lines on standard output,
// against the stand-in desktop.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { audioDesktop, base64, candidates, pcm16 } from '../../../platform/sim/js/audio.mjs';
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';

const READY = '__ORVIX_MIC_READY__';
const usb = { id: 40, uid: 'usb', name: 'USB Mic', rate: 48000, toneHz: 1000, amplitude: 0.5 };
const headset = { id: 41, uid: 'headset', name: 'Headset', transport: 'blue', rate: 16000 };

async function withWorker(doc, args, body) {
  const desktop = tempDesktop(doc);
  const worker = startProcess('orvix-mic-capture', args, { desktop: desktop.path });
  try {
    await worker.waitForLine(READY);
    await body(worker, desktop);
  } finally {
    await worker.dispose();
    desktop.remove();
  }
}

// Lines other than audio, from index `from` on.
const statusLines = (worker, from = 0) =>
  worker.state.lines.slice(from).filter((l) => !l.startsWith('pcm ') && !l.startsWith('level '));

describe('orvix-mic-capture', () => {
  it('streams a dictation in chunks of --chunk-samples and stays warm', async () => {
    await withWorker(audioDesktop({ mics: [usb], defaultInput: 40 }), ['--chunk-samples', '+320'], async (w) => {
      w.send(`start ${candidates(['USB Mic'])}`);
      await w.waitForLine(/^started /);
      await w.waitFor((s) => s.lines.filter((l) => l.startsWith('pcm ')).length >= 5, 5000, 'five chunks');
      w.send('stop');
      const flushed = await w.waitForLine('flushed');
      const lines = w.state.lines.slice(1, flushed + 1);
      assert.equal(lines[0], 'opening non-bluetooth');
      assert.match(lines[1], new RegExp(`^started \\d+\\.\\d non-bluetooth 48000 ${base64('USB Mic')}$`));
      const chunks = lines.filter((l) => l.startsWith('pcm ')).map((l) => pcm16(l.slice(4)).length);
      assert.ok(chunks.slice(0, -1).every((n) => n === 320), `chunks ${chunks}`);
      assert.ok(chunks.at(-1) >= 1 && chunks.at(-1) <= 320);
      for (const l of lines.filter((l) => l.startsWith('level '))) assert.match(l, /^level \d\.\d{4}$/);

      // Warm: no "opening" the second time.
      const from = w.state.lines.length;
      w.send(`start ${candidates([''])}`);
      await w.waitForLine(/^started /, { from });
      w.send('stop');
      await w.waitForLine('flushed', { from });
      assert.deepEqual(statusLines(w, from).map((l) => l.replace(/^started \S+/, 'started')), [
        `started non-bluetooth 48000 ${base64('USB Mic')}`,
        'flushed',
      ]);
    });
  });

  it('answers malformed and unknown commands the way the host expects', async () => {
    await withWorker(audioDesktop({ mics: [usb], defaultInput: 40 }), [], async (w) => {
      const bad = [
        'start',
        'start not-base64!',
        `start ${base64('{"a":1}')}`,
        `start ${base64('[1]')}`,
        `start  ${candidates([''])}`, // two spaces: the argument starts with a space
      ];
      for (const line of bad) w.send(line);
      w.send('Stop');
      w.send('frobnicate');
      w.send('');
      w.send('candidates garbage');
      w.send(`start ${candidates([])}`);
      w.send('stop\r'); // CRLF
      w.send('release');
      w.send('release');
      await w.waitFor((s) => s.lines.filter((l) => l === 'released').length === 2, 5000, 'two released');
      assert.deepEqual(w.state.lines.slice(1), [
        ...bad.map(() => 'error open_failed:bad_request'),
        'error no_device',
        'flushed',
        'released',
        'released',
      ]);
    });
  });

  it('stops the unit and exits 0 without "flushed" at end of input during a dictation', async () => {
    await withWorker(audioDesktop({ mics: [usb], defaultInput: 40 }), [], async (w) => {
      w.send(`start ${candidates([''])}`);
      await w.waitForLine(/^started /);
      w.closeInput();
      const exit = await w.exited;
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.ok(!w.state.lines.includes('flushed'));
    });
  });

  it('switches to the next candidate when the device is unplugged mid-dictation', async () => {
    const doc = audioDesktop({ mics: [usb, headset], defaultInput: 40 });
    await withWorker(doc, [], async (w, desktop) => {
      w.send(`start ${candidates(['USB Mic', 'Headset'])}`);
      await w.waitFor((s) => s.lines.filter((l) => l.startsWith('pcm ')).length >= 3, 5000, 'audio from the first device');
      desktop.write(audioDesktop({ mics: [headset], defaultInput: 41 }));
      const at = await w.waitForLine(`switched bluetooth ${base64('Headset')}`);
      const before = w.state.lines.filter((l) => l.startsWith('pcm ')).length;
      await w.waitFor((s) => s.lines.slice(at).filter((l) => l.startsWith('pcm ')).length >= 3, 5000, 'audio after the switch');
      w.send('stop');
      await w.waitForLine('flushed');
      assert.ok(before > 0);
      assert.equal(w.state.lines.filter((l) => l.startsWith('switched ')).length, 1);
    });
  });

  it('reports the loss after one retry when nothing is left', async () => {
    await withWorker(audioDesktop({ mics: [usb], defaultInput: 40 }), [], async (w, desktop) => {
      w.send(`start ${candidates(['USB Mic'])}`);
      await w.waitForLine(/^started /);
      const t0 = Date.now();
      desktop.write(audioDesktop({ mics: [] }));
      await w.waitForLine('error lost');
      assert.ok(Date.now() - t0 >= 200, 'the retry waits 200 ms');
      w.send('stop');
      await w.waitForLine('flushed');
    });
  });

  it('fails to start without an audio unit, and reports permissions', async () => {
    const noUnit = { ...audioDesktop({ mics: [usb] }), microphone: { unitAvailable: false } };
    const desktop = tempDesktop(noUnit);
    try {
      const w = startProcess('orvix-mic-capture', [], { desktop: desktop.path });
      const exit = await w.exited;
      assert.deepEqual(w.state.lines, ['error open_failed:-1']);
      assert.deepEqual(exit, { code: 1, signal: null });
    } finally {
      desktop.remove();
    }
    await withWorker(audioDesktop({ mics: [usb], defaultInput: 40, authorization: 'denied' }), [], async (w) => {
      w.send(`start ${candidates([''])}`);
      await w.waitForLine('error permission_denied');
    });
  });
});

