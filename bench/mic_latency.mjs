// Warm "start" -> "started" latency of orvix-mic-capture, as the worker itself reports it (the
// time from processing "start" to taking its first audio from the ring), on the stand-in desktop
// (10 ms slices) and on a private PulseAudio server (a fake 48 kHz microphone).
// Goal: at most one device slice plus 5 ms.  Run: node bench/mic_latency.mjs [rounds]
import { audioDesktop, candidates } from '../platform/sim/js/audio.mjs';
import { tempDesktop } from '../platform/sim/js/desktop.mjs';
import { plugMic, startServer } from '../scripts/lib/pulse.mjs';
import { sleep, startProcess } from '../scripts/lib/process.mjs';

const rounds = Number(process.argv[2] ?? 30);

async function measure(worker, list) {
  await worker.waitForLine('__ORVIX_MIC_READY__');
  const latencies = [];
  for (let i = 0; i <= rounds; i++) {
    const from = worker.state.lines.length;
    worker.send(`start ${candidates(list)}`);
    const at = await worker.waitForLine(/^started /, { from });
    await sleep(50);
    worker.send('stop');
    await worker.waitForLine('flushed', { from });
    // The first round opens the device; the rest start warm.
    if (i > 0) latencies.push(Number(worker.state.lines[at].split(' ')[1]));
    await sleep(30 + Math.random() * 40);
  }
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { median: pick(0.5), p90: pick(0.9), max: latencies.at(-1) };
}

const report = (name, slice, r) =>
  console.log(`${name.padEnd(22)} slice ${slice} ms   warm start -> started: median ${r.median} ms, p90 ${r.p90} ms, max ${r.max} ms (goal <= ${slice + 5} ms)`);

{
  const desktop = tempDesktop(audioDesktop({ mics: [{ id: 40, uid: 'usb', name: 'USB Mic' }], defaultInput: 40 }));
  const worker = startProcess('orvix-mic-capture', [], { desktop: desktop.path });
  try {
    report('stand-in', 10, await measure(worker, ['USB Mic']));
  } finally {
    await worker.dispose();
    desktop.remove();
  }
}
{
  const server = await startServer();
  const mic = await plugMic({ env: server.env, name: 'bench_mic', description: 'Bench Mic', bus: 'usb', rate: 48000 });
  const worker = startProcess('orvix-mic-capture', [], { env: server.env });
  try {
    report('PulseAudio', 10, await measure(worker, ['Bench Mic']));
  } finally {
    await worker.dispose();
    await mic.unplug();
    await server.stop();
  }
}
