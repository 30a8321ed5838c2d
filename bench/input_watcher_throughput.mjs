// Key events per second from the keyboard hook's thread through the event ring into the host's
// JavaScript callback, with the addon loaded by node on the stand-in keyboard.
//   burst:      1000 events wait in the ring while the JavaScript thread is busy; then the time
//               from the thread becoming free to the batch arriving in the callback (the drain:
//               one array of 1000 event objects and one call).
//   continuous: 100k events typed through the stand-in keyboard's channel as fast as it takes
//               them; counts what the callback receives (bounded by the stand-in channel).
// Goal: at least 100k events/s delivered.  Run: node bench/input_watcher_throughput.mjs [rounds]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { tempDesktop } from '../platform/sim/js/desktop.mjs';
import { KeyCode, connect, keyDown, keyUp } from '../platform/sim/js/keyboard.mjs';

const rounds = Number(process.argv[2] ?? 20);
const desktop = tempDesktop({});
const socket = `${desktop.dir}/keys.sock`;
desktop.write({ keyboard: { tap: 'ok', socket } });
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const watcher = createRequire(import.meta.url)('../native/orvix-input-watcher/index.js');

const blockFor = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
const typing = (n) => Array.from({ length: n }, (_, i) => (i % 2 ? keyUp(KeyCode.A) : keyDown(KeyCode.A)));

let received = 0;
let onBatch = () => {};
await watcher.start({}, (events) => {
  received += events.length;
  onBatch(events.length);
});
const keyboard = await connect(socket);

// Burst drains.
const rates = [];
const burst = typing(1000);
for (let r = 0; r < rounds; r++) {
  const answered = keyboard.send(burst);
  blockFor(150);
  const t0 = performance.now();
  const arrived = new Promise((resolve) => (onBatch = () => resolve(performance.now())));
  const t1 = await arrived;
  await answered;
  await sleep(5);
  rates.push(1000 / ((t1 - t0) / 1000));
}
onBatch = () => {};
rates.sort((a, b) => a - b);
console.log(`burst of 1000: median ${(rates[rates.length >> 1] / 1000).toFixed(0)}k events/s ` +
  `(min ${(rates[0] / 1000).toFixed(0)}k, max ${(rates.at(-1) / 1000).toFixed(0)}k) over ${rounds} rounds`);

// Continuous typing through the stand-in channel.
received = 0;
const total = 100000;
const chunk = typing(1000);
const t0 = performance.now();
for (let sent = 0; sent < total; sent += chunk.length) await keyboard.send(chunk);
while (received < total) await sleep(1);
const seconds = (performance.now() - t0) / 1000;
console.log(`continuous: ${total} events in ${seconds.toFixed(2)} s = ${(total / seconds / 1000).toFixed(0)}k events/s delivered`);

await keyboard.close();
await watcher.stop();
desktop.remove();
