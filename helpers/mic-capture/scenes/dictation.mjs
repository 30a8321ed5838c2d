// A dictation on a real (private) sound server, as the host sees it: a Bluetooth headset and a
// USB microphone, both speaking; the headset dies mid-dictation and the worker switches to the
// USB microphone. Prints the host's view line by line and saves what was captured as a WAV file.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { candidates, pcm16 } from '../../../platform/sim/js/audio.mjs';
import { plugMic, startServer } from '../../../scripts/lib/pulse.mjs';
import { sleep, startProcess } from '../../../scripts/lib/process.mjs';
import { wavFile } from '../../../scripts/lib/wav.mjs';

const decode64 = (text) => Buffer.from(text, 'base64').toString('utf8');

// Speech from espeak-ng when it is there, else a vowel-like buzz with a syllable rhythm.
function speechWav(dir, name, text, rate) {
  const path = join(dir, `${name}.wav`);
  try {
    execFileSync('espeak-ng', ['-s', '150', '-w', path, text], { stdio: 'ignore' });
    return path;
  } catch {
    const seconds = 4;
    const n = rate * seconds;
    const data = Buffer.alloc(n * 2);
    for (let i = 0; i < n; i++) {
      const t = i / rate;
      const envelope = Math.max(0, Math.sin(2 * Math.PI * 3 * t)) ** 2;
      const voice = Math.sin(2 * Math.PI * 140 * t) + 0.5 * Math.sin(2 * Math.PI * 700 * t) + 0.3 * Math.sin(2 * Math.PI * 1200 * t);
      data.writeInt16LE(Math.round(8000 * envelope * voice), 2 * i);
    }
    writeFileSync(path, wavFile(data, rate));
    return path;
  }
}

const meter = (rms) => {
  const db = 20 * Math.log10(Math.max(rms, 1e-5));
  const bars = Math.max(0, Math.min(30, Math.round((db + 60) / 2)));
  return `${'#'.repeat(bars).padEnd(30, '.')} ${db.toFixed(1).padStart(6)} dBFS`;
};

export async function dictationScene() {
  console.log('\n=== Dictation on a real sound server (private PulseAudio, fake devices)');
  const dir = mkdtempSync(join(tmpdir(), 'orvix-demo-dictation-'));
  const server = await startServer();
  const devices = [];
  let worker;
  try {
    const headsetWav = speechWav(dir, 'headset', 'Remind me to send the quarterly report to Ana before Friday.', 16000);
    const usbWav = speechWav(dir, 'usb', 'And copy the design team on the thread, please.', 48000);
    console.log('[scene] plugging in a Bluetooth headset and a USB microphone, both speaking');
    devices.push(await plugMic({ env: server.env, name: 'jabra_headset', description: 'Jabra Evolve2 65', bus: 'bluetooth', rate: 16000, wav: headsetWav }));
    devices.push(await plugMic({ env: server.env, name: 'usb_yeti', description: 'Blue Yeti', bus: 'usb', rate: 48000, wav: usbWav }));

    worker = startProcess('orvix-mic-capture', [], { env: server.env });
    await worker.waitForLine('__ORVIX_MIC_READY__');

    const list = ['Jabra Evolve2 65 (Bluetooth)', 'Blue Yeti', ''];
    console.log(`[scene] the user holds the dictation key; host -> start ${JSON.stringify(list)}`);
    worker.send(`start ${candidates(list)}`);

    let seen = 0;
    let chunks = 0;
    let samples = [];
    let levels = [];
    const show = () => {
      for (; seen < worker.state.lines.length; seen++) {
        const line = worker.state.lines[seen];
        const [word, ...rest] = line.split(' ');
        if (word === 'pcm') {
          chunks++;
          samples.push(pcm16(rest[0]));
        } else if (word === 'level') {
          levels.push(Number(rest[0]));
          if (levels.length === 8) {
            console.log(`    host <- level ${meter(Math.max(...levels))}   (${chunks} pcm chunks so far)`);
            levels = [];
          }
        } else if (word === 'started') {
          console.log(`    host <- started: first audio ${rest[0]} ms after "start", ${rest[1]} device at ${rest[2]} Hz: "${decode64(rest[3])}"`);
        } else if (word === 'switched') {
          console.log(`    host <- switched to the ${rest[0]} device "${decode64(rest[1])}"`);
        } else if (word === 'opening') {
          console.log(`    host <- opening ${rest[0]} device`);
        } else {
          console.log(`    host <- ${line}`);
        }
      }
    };
    for (let t = 0; t < 3000; t += 100) {
      await sleep(100);
      show();
    }
    console.log('[scene] the headset battery dies (its source is unplugged)');
    await devices[0].unplug();
    for (let t = 0; t < 3000; t += 100) {
      await sleep(100);
      show();
    }
    console.log('[scene] the user releases the key; host -> stop');
    worker.send('stop');
    await worker.waitForLine('flushed', { from: seen });
    show();

    const all = Int16Array.from(samples.flatMap((s) => [...s]));
    const wav = join(dir, 'captured.wav');
    writeFileSync(wav, wavFile(Buffer.from(all.buffer), 16000));
    console.log(`[scene] ${chunks} chunks, ${(all.length / 16000).toFixed(2)} s of 16 kHz audio saved to ${wav}`);
    worker.closeInput();
    const exit = await worker.exited;
    console.log(`[scene] worker exited with status ${exit.code} at end of input`);
    return exit.code === 0;
  } catch (error) {
    console.error(error.message);
    return false;
  } finally {
    await worker?.dispose();
    for (const d of devices) await d.unplug();
    await server.stop();
  }
}
