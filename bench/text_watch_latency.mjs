// Latency of the focused-text watch's idle flush, with the addon loaded by node on the stand-in
// desktop: from rewriting the desktop file with a new field value to the idle flush arriving in
// the host's emit callback, minus the configured pause. The rest is the stand-in's file polling
// (every 20 ms, so 0-20 ms of it is the stand-in's), the run loop's timer and the thread-safe
// function's trip to the JavaScript thread.
//   Run: node bench/text_watch_latency.mjs [rounds] [idleMs]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { tempDesktop } from '../platform/sim/js/desktop.mjs';

const rounds = Number(process.argv[2] ?? 30);
const idleMs = Number(process.argv[3] ?? 100);
const doc = (value) => ({
  frontmost: 42,
  applications: [{
    pid: 42,
    AXFocusedUIElement: { element: 'field' },
    windows: [{ children: [{ id: 'field', AXRole: 'AXTextArea', AXValue: value }] }],
  }],
});
const desktop = tempDesktop(doc('start'));
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const watcher = createRequire(import.meta.url)('../native/orvix-mac-text-watcher/index.js');

let onFlush = () => {};
const handle = watcher.startFocusedTextWatch({
  emit: (kind, data) => onFlush(kind, data, performance.now()),
  idleMs,
  deadlineMs: 3600 * 1000,
});
if (!handle) throw new Error('no watch: the stand-in desktop has no focused field');
await sleep(100);

const beyond = [];
for (let r = 0; r < rounds; r++) {
  const text = `edit ${r}`;
  const flushed = new Promise((resolve) => {
    onFlush = (kind, data, at) => {
      if (kind === 'flush' && JSON.parse(data).text === text) resolve(at);
    };
  });
  const written = performance.now();
  desktop.write(doc(text));
  beyond.push((await flushed) - written - idleMs);
  await sleep(20);
}
handle.stop();
desktop.remove();

beyond.sort((a, b) => a - b);
const at = (q) => beyond[Math.min(beyond.length - 1, Math.floor(q * beyond.length))].toFixed(1);
console.log(`idle flush beyond the ${idleMs} ms pause, over ${rounds} edits: ` +
  `median ${at(0.5)} ms, p90 ${at(0.9)} ms, min ${at(0)} ms, max ${at(1)} ms`);
