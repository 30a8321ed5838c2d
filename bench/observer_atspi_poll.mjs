// One meeting-observer poll of a Meet-like page in a real Chromium, through AT-SPI: wall time and
// D-Bus calls per poll, for several page sizes, with and without read passes.
//
//   node bench/observer_atspi_poll.mjs [--preset default] [--polls 20] [--sizes 49x20,25x20,...]
//
// Starts the private desktop (scripts/desktop.sh) and stops it again.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { parseArgs } from 'node:util';

import { accessibilityTree, findNodes, startChromium, startDesktop, waitFor } from '../scripts/lib/desktop.mjs';

const run = promisify(execFile);
const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '..');
const { values } = parseArgs({
  options: {
    preset: { type: 'string', default: 'default' },
    polls: { type: 'string', default: '20' },
    sizes: { type: 'string', default: '49x20,25x20,12x20,49x10,49x40' },
  },
});
const bench = join(root, 'build', values.preset, 'bin', 'orvix_observer_atspi_bench');

// A Meet-like page: `tiles` tiles of `nodes` exposed nodes each (the anchor, the name and its
// text, the tile's control, and nested video layers), the microphone button below.
export function meetPage(tiles, nodes) {
  const tile = (i) => {
    const fixed = 4; // anchor, name section, name text, control button
    const layers = Array.from({ length: Math.max(0, nodes - fixed) }, (_, k) => `<div id="v${i}-${k}" class="layer l${k}"></div>`).join('');
    const control = i === 0 ? 'Reframe' : `Pin Person ${i} to your main screen`;
    return `<div class="oZRSLe tile" id="tile${i}"><div class="name" id="n${i}">Person ${i}</div><button aria-label="${control}">o</button>${layers}</div>`;
  };
  return `<!doctype html><html><head><meta charset="utf-8"><title>Meet - abc-defg-hij</title></head><body>
<div id="grid">${Array.from({ length: tiles }, (_, i) => tile(i)).join('')}</div>
<button aria-label="Turn off microphone (ctrl + d)">mic</button>
</body></html>`;
}

const desktop = await startDesktop();
const dir = await mkdtemp(join(tmpdir(), 'orvix-bench-page-'));
try {
  for (const size of values.sizes.split(',')) {
    const [tiles, nodes] = size.split('x').map(Number);
    const file = join(dir, `meet-${tiles}x${nodes}.html`);
    await writeFile(file, meetPage(tiles, nodes));
    const browser = await startChromium(desktop.env, `file://${file}`, { app: true });
    try {
      const exposed = await waitFor('the page in the accessibility tree', async () => {
        const docs = findNodes(await accessibilityTree(desktop.env), (n) => n.role === 'document web' && n.name === 'Meet - abc-defg-hij');
        if (!docs.length) return null;
        const count = findNodes(docs[0], () => true).length;
        return count > tiles * 2 ? count : null;
      });
      const { stdout } = await run(bench, ['google-meet', values.polls], { env: desktop.env, timeout: 600000 });
      for (const line of stdout.trim().split('\n')) {
        console.log(JSON.stringify({ tiles, nodesPerTile: nodes, pageNodes: exposed, ...JSON.parse(line) }));
      }
    } finally {
      await browser.stop();
    }
  }
} finally {
  await rm(dir, { recursive: true, force: true });
  await desktop.stop();
}
