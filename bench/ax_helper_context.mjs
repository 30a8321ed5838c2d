// The accessibility helper's "context" (and "caret") on real fields through AT-SPI: wall time and
// D-Bus calls per command, in a GTK text view holding a long text and in a text area of a
// Chromium page of a few hundred nodes.
//
//   node bench/ax_helper_context.mjs [--preset default] [--runs 20] [--characters 200000]
//                                    [--paragraphs 290]
//
// Starts the private desktop (scripts/desktop.sh) and stops it again. Prints one JSON line per
// field and command.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';

import {
  accessibilityTree,
  activateWindowOf,
  findNodes,
  startChromium,
  startDesktop,
  startGtkWindow,
  waitFor,
} from '../scripts/lib/desktop.mjs';
import { textFieldsUrl } from '../platform/test/text_fields.mjs';

const run = promisify(execFile);
const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '..');
const { values } = parseArgs({
  options: {
    preset: { type: 'string', default: 'default' },
    runs: { type: 'string', default: '20' },
    characters: { type: 'string', default: '200000' },
    paragraphs: { type: 'string', default: '290' },
  },
});
const bench = join(root, 'build', values.preset, 'bin', 'orvix_ax_helper_atspi_bench');

async function measure(env, field, extra) {
  for (const command of ['context', 'caret']) {
    const { stdout } = await run(bench, [command, values.runs], { env, timeout: 600000 });
    console.log(JSON.stringify({ field, ...extra, ...JSON.parse(stdout.trim()) }));
  }
}

const desktop = await startDesktop();
const dir = await mkdtemp(join(tmpdir(), 'orvix-bench-context-'));
try {
  // A long text in lines of 79 characters, the caret in the middle.
  const characters = Number(values.characters);
  const line = 'The quick brown fox jumps over the lazy dog while the editor keeps every word. ';
  let text = '';
  while (text.length < characters) text += line.slice(0, 78) + '\n';
  text = text.slice(0, characters);
  const file = join(dir, 'long.txt');
  await writeFile(file, text);
  const editor = await startGtkWindow(desktop.env, ['--editor', '--text-file', file, '--caret', String(characters / 2)]);
  try {
    await activateWindowOf(desktop.env, editor.pid);
    await measure(desktop.env, 'GTK text view', { characters });
  } finally {
    await editor.stop();
  }

  const page = textFieldsUrl({ query: { nodes: values.paragraphs }, hash: 'focus=multi' });
  const browser = await startChromium(desktop.env, page, { app: true });
  try {
    const pageNodes = await waitFor('the page in the accessibility tree', async () => {
      const docs = findNodes(await accessibilityTree(desktop.env), (n) => n.role === 'document web');
      const count = docs.length ? findNodes(docs[0], () => true).length : 0;
      return count > Number(values.paragraphs) ? count : null;
    });
    await activateWindowOf(desktop.env, browser.pid);
    await measure(desktop.env, 'Chromium text area', { pageNodes });
  } finally {
    await browser.stop();
  }
} finally {
  await rm(dir, { recursive: true, force: true });
  await desktop.stop();
}
