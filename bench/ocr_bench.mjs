// orvix-ocr against the tesseract command on the same rendered images: the helper answers every
// image in one process (the engine loaded once), the command runs once per image (loading the
// engine every time). Reports the time per image of each, whether the texts are the same on
// ordinary documents, and the character error rate (CER) of each on screenshot-like interface
// images.
//   Run: node bench/ocr_bench.mjs [rounds, default 5]
// ORVIX_BIN_DIR selects the build (default build/default/bin).
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

import {
  DOCUMENTS, INTERFACES, characterErrorRate, documentScene, render, tempFolder,
} from '../helpers/ocr/js/images.mjs';
import { startProcess, withoutPreload } from '../scripts/lib/process.mjs';

const READY = '__ORVIX_OCR_READY__';
const DONE = '__ORVIX_OCR_DONE__';
const rounds = Math.max(1, Number(process.argv[2] ?? 5));

const folder = tempFolder('orvix-ocr-bench-');
const images = [
  ...DOCUMENTS.map((lines, i) => {
    const path = folder.file(`document-${i}.png`);
    return { kind: 'document', path, reference: render(path, documentScene(lines)).join('\n') };
  }),
  ...INTERFACES.map((scene, i) => {
    const path = folder.file(`interface-${i}.png`);
    return { kind: 'interface', path, reference: render(path, scene).join('\n') };
  }),
];

// The lines that carry text (the command separates blocks with empty lines; the helper does not).
const textLines = (text) => text.split('\n').map((l) => l.trimEnd()).filter((l) => l !== '');
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// The helper: one process, every image `rounds` times.
const env = withoutPreload(process.env);
const started = performance.now();
const helper = startProcess('orvix-ocr', [], { env });
let helperTexts;
const helperTimes = { document: [], interface: [] };
let threads = null;
let startupMs;
try {
  await helper.waitForLine(READY, { timeoutMs: 30000 });
  startupMs = performance.now() - started;
  for (let round = 0; round < rounds; round++) {
    const texts = [];
    for (const image of images) {
      const from = helper.state.lines.length;
      const t0 = performance.now();
      helper.send(Buffer.from(image.path).toString('base64'));
      const done = await helper.waitForLine(DONE, { from, timeoutMs: 60000 });
      helperTimes[image.kind].push(performance.now() - t0);
      texts.push(Buffer.from(helper.state.lines[done - 1], 'base64').toString('utf8'));
    }
    helperTexts ??= texts;
  }
  threads = readdirSync(`/proc/${helper.child.pid}/task`).length;
  helper.send('exit');
  await helper.exited;
} finally {
  await helper.dispose();
}

// The command, once per image and round: as it runs by default, and (for reference: where the
// difference comes from) limited to one OpenMP thread.
const commandTimes = { document: [], interface: [] };
const oneThreadTimes = { document: [], interface: [] };
const oneThreadEnv = { ...env, OMP_THREAD_LIMIT: '1' };
const commandTexts = [];
for (let round = 0; round < rounds; round++) {
  for (const [i, image] of images.entries()) {
    const t0 = performance.now();
    const out = execFileSync('tesseract', [image.path, '-'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    commandTimes[image.kind].push(performance.now() - t0);
    if (round === 0) commandTexts[i] = out.toString('utf8');
    const t1 = performance.now();
    execFileSync('tesseract', [image.path, '-'], { env: oneThreadEnv, stdio: ['ignore', 'ignore', 'ignore'] });
    oneThreadTimes[image.kind].push(performance.now() - t1);
  }
}
folder.remove();

const row = (label, ...values) =>
  console.log(`${label.padEnd(34)} ${values.map((v) => v.padStart(12)).join(' ')}`);
console.log(`orvix-ocr vs tesseract command, ${images.length} images x ${rounds} rounds`);
row('', 'orvix-ocr', 'command', 'cmd 1 thread');
row('engine load + ready (ms)', startupMs.toFixed(0), '-', '-');
for (const kind of ['document', 'interface']) {
  row(`${kind}: mean ms per image`, mean(helperTimes[kind]).toFixed(1), mean(commandTimes[kind]).toFixed(1),
    mean(oneThreadTimes[kind]).toFixed(1));
  row(`${kind}: median ms per image`, median(helperTimes[kind]).toFixed(1), median(commandTimes[kind]).toFixed(1),
    median(oneThreadTimes[kind]).toFixed(1));
}
const all = (times) => [...times.document, ...times.interface];
row('all: mean ms per image', mean(all(helperTimes)).toFixed(1), mean(all(commandTimes)).toFixed(1),
  mean(all(oneThreadTimes)).toFixed(1));
console.log(`speed-up per image: documents ${(mean(commandTimes.document) / mean(helperTimes.document)).toFixed(1)}x, ` +
  `interfaces ${(mean(commandTimes.interface) / mean(helperTimes.interface)).toFixed(1)}x, ` +
  `all ${(mean(all(commandTimes)) / mean(all(helperTimes))).toFixed(1)}x`);
console.log(`threads in orvix-ocr after the requests: ${threads}`);

let same = 0;
const documents = images.filter((image) => image.kind === 'document').length;
const cer = { helper: [], command: [] };
for (const [i, image] of images.entries()) {
  const ours = helperTexts[i];
  const theirs = commandTexts[i];
  if (image.kind === 'document') {
    const identical = JSON.stringify(textLines(ours)) === JSON.stringify(textLines(theirs));
    if (identical) same++;
    else console.log(`different text on ${image.path}:\n  orvix-ocr: ${JSON.stringify(ours)}\n  command:   ${JSON.stringify(theirs)}`);
    continue;
  }
  const h = characterErrorRate(ours, image.reference);
  const c = characterErrorRate(theirs, image.reference);
  cer.helper.push(h);
  cer.command.push(c);
  console.log(`interface ${i - documents}: CER orvix-ocr ${h.toFixed(3)}, command ${c.toFixed(3)}`);
  console.log(`  orvix-ocr: ${JSON.stringify(textLines(ours).join(' | '))}`);
  console.log(`  command:   ${JSON.stringify(textLines(theirs).join(' | '))}`);
}
console.log(`identical text on documents: ${same}/${documents}`);
console.log(`interface CER (mean): orvix-ocr ${mean(cer.helper).toFixed(3)}, command ${mean(cer.command).toFixed(3)}`);
