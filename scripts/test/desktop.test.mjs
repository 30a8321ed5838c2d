// The private desktop of scripts/lib/desktop.mjs: Chromium joins the accessibility registry with
// its page content exposed, openbox makes its window the active one, and everything ends with
// stop() or with the owner.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { accessibilityTree, activeWindowPid, findNodes, startChromium, startDesktop, waitFor } from '../lib/desktop.mjs';

const PAGE = `<!doctype html><html><head><title>Fixture Call</title></head><body>
<div id="grid" class="tiles big"><div class="tile speaking" aria-label="Ada">Ada</div></div>
<button aria-label="Mute">M</button></body></html>`;

test('Chromium on the private desktop exposes its page and owns the active window', async () => {
  const folder = await mkdtemp(join(tmpdir(), 'orvix-page-'));
  const desktop = await startDesktop();
  let browser;
  try {
    const page = join(folder, 'call.html');
    await writeFile(page, PAGE);
    browser = await startChromium(desktop.env, `file://${page}`);
    const doc = await waitFor('the page in the accessibility registry', async () => {
      const apps = await accessibilityTree(desktop.env);
      const chromium = apps.find((a) => a.name === 'Chromium' && a.pid === browser.pid);
      const docs = chromium ? findNodes(chromium, (n) => n.role === 'document web' && n.name === 'Fixture Call') : [];
      return docs.length && findNodes(docs[0], (n) => n.attributes.id === 'grid').length ? docs[0] : null;
    });
    const [grid] = findNodes(doc, (n) => n.attributes.id === 'grid');
    assert.equal(grid.role, 'section');
    assert.equal(grid.attributes.class, 'tiles big');
    assert.deepEqual(
      findNodes(doc, (n) => n.role === 'push button').map((n) => n.name),
      ['Mute'],
    );
    assert.equal(await waitFor('the browser window to be active', () => activeWindowPid(desktop.env)), browser.pid);
  } finally {
    await browser?.stop();
    await desktop.stop();
    await rm(folder, { recursive: true, force: true });
  }
  assert.equal(existsSync(desktop.dir), false);
});

test('the desktop ends once its owner has ended', async () => {
  const owner = spawn('sleep', ['30'], { stdio: 'ignore' });
  const desktop = await startDesktop({ owner: owner.pid });
  const display = desktop.env.DISPLAY;
  owner.kill('SIGKILL');
  await waitFor('the desktop folder to go', async () => !existsSync(desktop.dir), 15000);
  await desktop.stop();
  assert.match(display, /^:\d+$/);
});
