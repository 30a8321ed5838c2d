// The Linux accessibility backend against real applications on the private desktop: a small GTK
// window and a Chromium page, read through the access model (build/default/bin/
// orvix_accessibility_dump) and checked against the mapping table of platform/linux/README.md.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { findNodes, startChromium, startDesktop, waitFor } from '../lib/desktop.mjs';
import { binPath, withoutPreload } from '../lib/process.mjs';

const run = promisify(execFile);
const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const dumpTool = binPath('orvix_accessibility_dump');
const gtkWindow = join(root, 'platform/test/gtk_test_window.py');

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Mapping page</title></head><body>
<div id="tile" class="oZRSLe  tile\tspeaking"><div tabindex="0">Alice</div>
<button aria-label="Turn off microphone">m</button><button>Join now</button></div>
<input id="search" type="search" value="find me"><input type="password" value="hunter2">
<textarea>one
two</textarea><input type="checkbox" checked aria-label="Remember">
</body></html>`;

async function dump(env, pid) {
  const { stdout } = await run(dumpTool, [String(pid)], { env: withoutPreload(env), maxBuffer: 64 << 20 });
  return JSON.parse(stdout);
}

describe('accessibility backend on a real desktop', () => {
  let desktop;
  let dir;
  before(async () => {
    desktop = await startDesktop();
    dir = await mkdtemp(join(tmpdir(), 'orvix-a11y-test-'));
  });
  after(async () => {
    await desktop?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('reads a GTK window as the mapping says', async () => {
    const child = spawn('/usr/bin/python3', [gtkWindow], {
      env: { ...withoutPreload(desktop.env), GTK_MODULES: 'gail:atk-bridge' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    try {
      await new Promise((ok, fail) => {
        child.stdout.once('data', ok);
        child.once('exit', () => fail(new Error('the GTK window did not start')));
      });
      const tree = await waitFor('the GTK window on the accessibility bus', async () => {
        const t = await dump(desktop.env, child.pid);
        return findNodes(t, (n) => n.AXRole === 'AXTextArea').length ? t : null;
      });
      assert.equal(tree.AXRole, 'AXApplication');
      assert.equal(tree.pid, child.pid);
      assert.equal(tree.AXWindows, 1);
      assert.equal(tree.AXMainWindow, 'Orvix GTK test');
      const one = (pred) => {
        const found = findNodes(tree, pred);
        assert.equal(found.length, 1, JSON.stringify(found));
        return found[0];
      };
      const window = one((n) => n.AXRole === 'AXWindow');
      assert.equal(window.AXTitle, 'Orvix GTK test');
      assert.ok(window.AXSize.width > 0 && window.AXSize.height > 0);
      assert.equal(one((n) => n.AXRole === 'AXStaticText').AXValue, 'Hello label');
      const button = one((n) => n.AXRole === 'AXButton');
      assert.equal(button.AXTitle, 'Save');
      assert.equal(button.AXDescription, 'Save the file');
      const fields = findNodes(tree, (n) => n.AXRole === 'AXTextField');
      assert.equal(fields[0].AXValue, 'a\u{1F600}b');
      assert.equal(fields[0].AXNumberOfCharacters, 4);
      // The toolkit never hands out a password: the model sees what it shows.
      assert.equal(fields[1].AXSubrole, 'AXSecureTextField');
      assert.ok(!String(fields[1].AXValue).includes('secret'));
      assert.equal(one((n) => n.AXRole === 'AXCheckBox').AXValue, 1);
      assert.equal(one((n) => n.AXRole === 'AXTextArea').AXValue, 'line one\nline two');
    } finally {
      child.kill();
    }
  });

  it('delivers focus, text and selection changes of a GTK window as notifications', async () => {
    const child = spawn('/usr/bin/python3', [gtkWindow], {
      env: { ...withoutPreload(desktop.env), GTK_MODULES: 'gail:atk-bridge' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let watcher;
    try {
      await new Promise((ok, fail) => {
        child.stdout.once('data', ok);
        child.once('exit', () => fail(new Error('the GTK window did not start')));
      });
      await waitFor('the GTK window on the accessibility bus', async () =>
        findNodes(await dump(desktop.env, child.pid), (n) => n.AXRole === 'AXTextArea').length);
      watcher = spawn(dumpTool, ['--watch', String(child.pid), '20'], {
        env: withoutPreload(desktop.env),
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const lines = [];
      let buffered = '';
      watcher.stdout.on('data', (d) => {
        buffered += d;
        const parts = buffered.split('\n');
        buffered = parts.pop();
        lines.push(...parts);
      });
      await waitFor('the watch', async () => lines.includes('watching'));
      const xdotool = (...args) => run('xdotool', args, { env: withoutPreload(desktop.env) });
      const { stdout } = await xdotool('search', '--sync', '--name', 'Orvix GTK test');
      await xdotool('windowactivate', '--sync', stdout.trim().split('\n')[0]);
      // The button has the focus; Tab moves it to the entry, which selects its text.
      await xdotool('key', 'Tab');
      await xdotool('type', '--delay', '50', 'xy');
      const events = () => lines.filter((l) => l.startsWith('[')).map((l) => JSON.parse(l));
      await waitFor('the typed text', async () =>
        events().some(([name, , value]) => name === 'AXValueChanged' && value === 'xy'));
      const seen = events();
      assert.ok(seen.some(([name, role]) => name === 'AXFocusedUIElementChanged' && role === 'AXTextField'), JSON.stringify(seen));
      assert.ok(seen.some(([name, role]) => name === 'AXSelectedTextChanged' && role === 'AXTextField'), JSON.stringify(seen));
      // Nothing of the password field or other widgets: only what changed.
      assert.ok(seen.every(([, role]) => role === 'AXTextField' || role === 'AXButton'), JSON.stringify(seen));
    } finally {
      watcher?.kill();
      child.kill();
    }
  });

  it('reads a Chromium page as the mapping says', async () => {
    const file = join(dir, 'page.html');
    await writeFile(file, PAGE);
    const browser = await startChromium(desktop.env, `file://${file}`);
    try {
      const tree = await waitFor('the page on the accessibility bus', async () => {
        const t = await dump(desktop.env, browser.pid);
        return findNodes(t, (n) => n.AXRole === 'AXCheckBox').length ? t : null;
      });
      assert.equal(tree.AXRole, 'AXApplication');
      assert.equal(tree.AXTitle, 'Chromium');
      assert.equal(tree.pid, browser.pid);
      assert.match(tree.AXMainWindow, /^Mapping page - Chromium$/);
      const [web] = findNodes(tree, (n) => n.AXRole === 'AXWebArea');
      assert.equal(web.AXTitle, 'Mapping page');
      assert.deepEqual(web.AXURL, { url: `file://${file}` });
      const [tile] = findNodes(web, (n) => n.AXDOMIdentifier === 'tile');
      assert.equal(tile.AXRole, 'AXGroup');
      assert.deepEqual(tile.AXDOMClassList, ['oZRSLe', 'tile', 'speaking']);
      // A button whose contents are only text is a leaf: no text node inside.
      assert.deepEqual(
        findNodes(tile, (n) => n.AXRole === 'AXStaticText').map((n) => n.AXValue),
        ['Alice'],
      );
      const buttons = findNodes(tile, (n) => n.AXRole === 'AXButton');
      // aria-label describes the button; text contents title it.
      assert.deepEqual(
        buttons.map((b) => [b.AXTitle ?? null, b.AXDescription ?? null]),
        [[null, 'Turn off microphone'], ['Join now', null]],
      );
      const [search] = findNodes(web, (n) => n.AXDOMIdentifier === 'search');
      assert.equal(search.AXRole, 'AXTextField');
      assert.equal(search.AXSubrole, 'AXSearchField');
      assert.equal(search.AXValue, 'find me');
      const [password] = findNodes(web, (n) => n.AXSubrole === 'AXSecureTextField');
      assert.ok(password, 'a secure field');
      assert.ok(!String(password.AXValue ?? '').includes('hunter2'));
      assert.equal(findNodes(web, (n) => n.AXRole === 'AXTextArea')[0].AXValue, 'one\ntwo');
      assert.equal(findNodes(web, (n) => n.AXRole === 'AXCheckBox')[0].AXValue, 1);
    } finally {
      await browser.stop();
    }
  });

  it('answers for a process that has no accessible application', async () => {
    const gone = spawn('sleep', ['30']);
    try {
      const tree = await dump(desktop.env, gone.pid);
      // kAXErrorCannotComplete: the process has no accessible application.
      assert.equal(tree.error, -25204);
    } finally {
      gone.kill();
    }
  });
});
