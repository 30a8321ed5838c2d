// Cost of one call into the services addon from JavaScript, on the stand-in desktop: the host
// calls these synchronously on its JavaScript thread (readFocusedText and isFocusedElement while
// the user dictates, readCaretTail to see the text before the caret), so their time is time the
// host's event loop stands still. Each figure is the median over batches of the time per call.
// The stand-in's accessibility reads are in-memory lookups; on a real desktop every read is a
// round trip to the application and dominates.
//   Run: node bench/services_call_cost.mjs [callsPerBatch] [batches]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

import { tempDesktop } from '../platform/sim/js/desktop.mjs';

const calls = Number(process.argv[2] ?? 2000);
const batches = Number(process.argv[3] ?? 15);
// A long note in an editor, the caret near its end: 100 lines of 60 characters.
const text = Array.from({ length: 100 }, (_, i) => `line ${String(i).padStart(3, '0')} `.padEnd(59, 'x')).join('\n');
const desktop = tempDesktop({
  frontmost: 42,
  applications: [{
    pid: 42,
    name: 'Quill',
    bundleId: 'com.example.quill',
    AXFocusedUIElement: { element: 'field' },
    windows: [{ children: [{
      id: 'field', AXRole: 'AXTextArea', AXValue: text, AXSelectedTextRange: { range: [text.length - 30, 0] },
    }] }],
  }],
});
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const services = createRequire(import.meta.url)('../native/orvix-mac-services/index.js');

try {
  const token = services.captureFocusedElement();
  if (!token || services.readFocusedText()?.value !== text) throw new Error('the stand-in field is not focused');
  const cases = {
    'readFocusedText()': () => services.readFocusedText(),
    'captureFocusedElement()': () => services.captureFocusedElement(),
    'isFocusedElement(token)': () => services.isFocusedElement(token),
    'readCaretTail(token, 400, 40)': () => services.readCaretTail(token, 400, 40),
    'frontmostApplication()': () => services.frontmostApplication(),
    'defaultOutputDeviceId()': () => services.defaultOutputDeviceId(),
  };
  console.log(`${calls} calls per batch, median of ${batches} batches (text of ${text.length} characters)`);
  for (const [name, call] of Object.entries(cases)) {
    for (let i = 0; i < calls; i++) call(); // warm-up
    const perCall = [];
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < calls; i++) call();
      perCall.push(((performance.now() - start) * 1000) / calls);
    }
    perCall.sort((a, b) => a - b);
    const median = perCall[Math.floor(batches / 2)];
    console.log(`${name.padEnd(32)} ${median.toFixed(2).padStart(8)} µs per call`);
  }
} finally {
  desktop.remove();
}
