// One meeting-observer poll of a Meet-like page in a real Chromium, through AT-SPI: wall time and
// D-Bus calls and reads of the access model per poll, for several page sizes, with and without
// read passes.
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

import { meetPageHtml } from '../helpers/meeting-observer/call-pages/meet-page.mjs';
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

const desktop = await startDesktop();
const dir = await mkdtemp(join(tmpdir(), 'orvix-bench-page-'));
try {
  for (const size of values.sizes.split(',')) {
    const [tiles, nodes] = size.split('x').map(Number);
    const file = join(dir, `meet-${tiles}x${nodes}.html`);
    await writeFile(file, meetPageHtml({ tiles, nodesPerTile: nodes }));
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
