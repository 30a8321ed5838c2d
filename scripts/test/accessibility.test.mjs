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

import { startBus } from '../lib/dbus.mjs';
import { findNodes, startChromium, startDesktop, startGtkWindow, waitFor } from '../lib/desktop.mjs';
import { binPath, withoutPreload } from '../lib/process.mjs';
import { FIELD_TEXT, textFieldsPath } from '../../platform/test/text_fields.mjs';

const run = promisify(execFile);
const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const dumpTool = binPath('orvix_accessibility_dump');
const textFieldsPage = textFieldsPath;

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

// The dump watching the application's notifications for 20 s (with `field`, those of its focused
// field): events() gives them so far as [name, role, value]; stop() ends the watch.
async function watch(env, pid, { field = false } = {}) {
  const watcher = spawn(dumpTool, ['--watch', String(pid), '20', ...(field ? ['--field'] : [])], {
    env: withoutPreload(env),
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
  const stop = () => watcher.kill();
  try {
    await waitFor('the watch', async () => lines.includes('watching'));
  } catch (err) {
    stop();
    throw err;
  }
  return { events: () => lines.filter((l) => l.startsWith('[')).map((l) => JSON.parse(l)), stop };
}

// One of the dump's subcommands (--focused, --text, --select, --markers), as JSON.
async function dumpCommand(env, ...args) {
  const { stdout } = await run(dumpTool, args.map(String), { env: withoutPreload(env), maxBuffer: 64 << 20 });
  return JSON.parse(stdout);
}

// A string-for-range answer of the dump (its bytes) as text; a cut pair's half stays as
// generalised UTF-8, which is compared as bytes.
const rangeBytes = (answer) => (answer.bytes ? Buffer.from(answer.bytes) : answer);
const utf8 = (text) => Buffer.from(text, 'utf8');
const HIGH_OF_EMOJI = Buffer.from([0xed, 0xa0, 0xbd]);
const LOW_OF_EMOJI = Buffer.from([0xed, 0xb8, 0x80]);

// UTF-16 ranges of FIELD_TEXT and their text, cut pairs included.
const RANGE_CASES = [
  [[0, 1], utf8('a')],
  [[1, 2], utf8('\u{1F600}')],
  [[0, 2], Buffer.concat([utf8('a'), HIGH_OF_EMOJI])],
  [[2, 2], Buffer.concat([LOW_OF_EMOJI, utf8('b')])],
  [[5, 2], utf8('e\u0301')],
  [[8, 6], utf8('\u{1D11E} end')],
  [[14, 0], utf8('')],
];
// Past the end of FIELD_TEXT alone.
const PAST_THE_END = [[[13, 2], { error: -25201 }]];

function checkRanges(ranges, what, cases = [...RANGE_CASES, ...PAST_THE_END]) {
  for (const [[location, length], expected] of cases) {
    const answer = ranges[`${location},${length}`];
    if (Buffer.isBuffer(expected)) assert.deepEqual(rangeBytes(answer), expected, `${what} ${location},${length}`);
    else assert.deepEqual(answer, expected, `${what} ${location},${length}`);
  }
}

// Selections written through the model (UTF-16), and what reading them back gives: a range that
// cuts a pair takes the whole character.
const SELECT_CASES = [
  { set: [1, 2], range: [1, 2], text: '\u{1F600}' },
  { set: [3, 4], range: [3, 4], text: 'b e\u0301' },
  { set: [1, 1], range: [1, 2], text: '\u{1F600}' },
  { set: [9, 0], range: [8, 0], text: '' },
  { set: [12, 0], range: [12, 0], text: '' },
  { set: [14, 0], range: [14, 0], text: '' },
];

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
    const child = await startGtkWindow(desktop.env);
    try {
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
      await child.stop();
    }
  });

  it('delivers focus, text and selection changes of a GTK window as notifications', async () => {
    const child = await startGtkWindow(desktop.env);
    let watcher;
    try {
      await waitFor('the GTK window on the accessibility bus', async () =>
        findNodes(await dump(desktop.env, child.pid), (n) => n.AXRole === 'AXTextArea').length);
      watcher = await watch(desktop.env, child.pid);
      const xdotool = (...args) => run('xdotool', args, { env: withoutPreload(desktop.env) });
      const { stdout } = await xdotool('search', '--sync', '--name', 'Orvix GTK test');
      await xdotool('windowactivate', '--sync', stdout.trim().split('\n')[0]);
      // The button has the focus; Tab moves it to the entry, which selects its text.
      await xdotool('key', 'Tab');
      await xdotool('type', '--delay', '50', 'xy');
      await waitFor('the typed text', async () =>
        watcher.events().some(([name, , value]) => name === 'AXValueChanged' && value === 'xy'));
      const seen = watcher.events();
      assert.ok(seen.some(([name, role]) => name === 'AXFocusedUIElementChanged' && role === 'AXTextField'), JSON.stringify(seen));
      assert.ok(seen.some(([name, role]) => name === 'AXSelectedTextChanged' && role === 'AXTextField'), JSON.stringify(seen));
      // Nothing of the password field or other widgets: only what changed.
      assert.ok(seen.every(([, role]) => role === 'AXTextField' || role === 'AXButton'), JSON.stringify(seen));
    } finally {
      watcher?.stop();
      await child.stop();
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

  it('reads and selects the text of a GTK text view through the focused element', async () => {
    const child = await startGtkWindow(desktop.env, ['--editor', '--text', `${FIELD_TEXT}\nline two`]);
    try {
      const xdotool = (...args) => run('xdotool', args, { env: withoutPreload(desktop.env) });
      const { stdout } = await xdotool('search', '--sync', '--name', 'Orvix editor');
      await xdotool('windowactivate', '--sync', stdout.trim().split('\n')[0]);
      // The desktop's focused element is the editor's text view, found with a handful of calls.
      const focused = await waitFor('the focused text view', async () => {
        const f = await dumpCommand(desktop.env, '--focused');
        return f.pid === child.pid && f.AXRole === 'AXTextArea' ? f : null;
      });
      assert.ok(focused.calls <= 12, `calls: ${focused.calls}`);
      const gtkRanges = [...RANGE_CASES, [[14, 1], utf8('\n')], [[23, 1], { error: -25201 }]];
      const { field, ranges } = await dumpCommand(desktop.env, '--text', child.pid, ...gtkRanges.flatMap(([r]) => r));
      assert.equal(field.AXValue, `${FIELD_TEXT}\nline two`);
      assert.equal(field.AXNumberOfCharacters, 23);
      assert.deepEqual(field.AXSelectedTextRange, [0, 0]);
      assert.equal(field.AXInsertionPointLineNumber, 0);
      checkRanges(ranges, 'GTK', gtkRanges);
      // GTK counts characters: a caret on the second line, and selections across the emoji.
      for (const c of [...SELECT_CASES, { set: [17, 0], range: [17, 0], text: '', line: 1 }]) {
        const answer = await dumpCommand(desktop.env, '--select', child.pid, ...c.set);
        assert.equal(answer.set, 0, JSON.stringify(c));
        assert.deepEqual(answer.field.AXSelectedTextRange, c.range, JSON.stringify(c));
        assert.equal(answer.field.AXSelectedText, c.text, JSON.stringify(c));
        if (c.line !== undefined) assert.equal(answer.field.AXInsertionPointLineNumber, c.line);
      }
      // Typing and moving the caret are notified on the text view itself.
      const watcher = await watch(desktop.env, child.pid, { field: true });
      try {
        const { events } = watcher;
        await xdotool('type', '--delay', '50', 'q');
        await xdotool('key', 'Left');
        await waitFor('the edit and the caret move', async () =>
          events().some(([name, role, value]) => name === 'AXValueChanged' && role === 'AXTextArea' && value.includes('q')) &&
          events().some(([name, role]) => name === 'AXSelectedTextChanged' && role === 'AXTextArea'));
      } finally {
        watcher.stop();
      }
    } finally {
      await child.stop();
    }
  });

  describe('text fields of a Chromium page', () => {
    let browser;
    before(async () => {
      browser = await startChromium(desktop.env, `file://${textFieldsPage}?nodes=40#focus=single`);
    });
    after(async () => {
      await browser?.stop();
    });
    const xdotool = (...args) => run('xdotool', args, { env: withoutPreload(desktop.env) });
    const focusedField = (id) =>
      waitFor(`#${id} focused`, async () => {
        const f = await dumpCommand(desktop.env, '--focused', browser.pid);
        return f.AXDOMIdentifier === id ? f : null;
      });
    // Moves the focus back (shift+Tab) until the field has it.
    const focusBack = async (id) => {
      for (let i = 0; i < 6; i++) {
        if ((await dumpCommand(desktop.env, '--focused', browser.pid)).AXDOMIdentifier === id) return;
        await xdotool('key', 'shift+Tab');
      }
      await focusedField(id);
    };
    // Tab moves through the fields in this order.
    const FIELDS = [
      { id: 'single', role: 'AXTextField', text: true },
      { id: 'multi', role: 'AXTextArea', text: true, label: 'Notes' },
      { id: 'rich', role: 'AXTextArea', text: true },
      { id: 'secret', role: 'AXTextField', subrole: 'AXSecureTextField' },
      { id: 'search', role: 'AXTextField', subrole: 'AXSearchField', placeholder: 'Search here' },
    ];

    it('finds each focused field and reads its text in UTF-16 units', async () => {
      for (const [i, f] of FIELDS.entries()) {
        if (i > 0) await xdotool('key', 'Tab');
        const field = await focusedField(f.id);
        assert.equal(field.AXRole, f.role, f.id);
        assert.ok(field.calls <= 12, `${f.id} calls: ${field.calls}`);
        if (f.subrole) assert.equal(field.AXSubrole, f.subrole, f.id);
        if (f.label) assert.ok([field.AXTitle, field.AXDescription].includes(f.label), JSON.stringify(field));
        if (f.placeholder) assert.equal(field.AXPlaceholderValue, f.placeholder);
        // The desktop's focused element is the same field.
        assert.equal((await dumpCommand(desktop.env, '--focused')).AXDOMIdentifier, f.id);
        const answer = await dumpCommand(
          desktop.env,
          '--text',
          browser.pid,
          ...[...RANGE_CASES, ...PAST_THE_END].flatMap(([r]) => r),
        );
        if (f.text) {
          assert.equal(answer.field.AXValue, FIELD_TEXT, f.id);
          assert.equal(answer.field.AXNumberOfCharacters, 14, f.id);
          checkRanges(answer.ranges, f.id);
        }
        if (f.id === 'secret') {
          // Neither the password nor the bullets standing for it.
          const all = JSON.stringify(answer);
          assert.ok(!all.includes('hunter2') && !all.includes('\u2022'), all);
          assert.equal(answer.field.AXValue.error, -25212);
          assert.equal(answer.field.AXSelectedText.error, -25212);
          assert.equal(answer.ranges['0,1'].error, -25213);
        }
      }
    });

    // Chromium's own selection reports are wrong in a text with characters outside the BMP, so
    // there the backend reads the caret alone (at the selection's end); that the selection was
    // set right shows when typing replaces it.
    it('writes selections and the caret of each text field', async () => {
      for (const id of ['rich', 'multi', 'single']) {
        await focusBack(id);
        for (const c of SELECT_CASES) {
          const answer = await dumpCommand(desktop.env, '--select', browser.pid, ...c.set);
          assert.equal(answer.set, 0, `${id} ${JSON.stringify(c)}`);
          const caretOnly = [c.range[0] + c.range[1], 0];
          // Chromium applies a selection a moment later: read it back until it shows.
          const field = await waitFor(`${id} selection ${c.set}`, async () => {
            const { field: f } = await dumpCommand(desktop.env, '--text', browser.pid);
            return JSON.stringify(f.AXSelectedTextRange) === JSON.stringify(caretOnly) ? f : null;
          }, 5000);
          assert.equal(field.AXSelectedText, '', `${id} ${JSON.stringify(c)}`);
        }
        // "b e\u0301" selected, then replaced by typing, then the typing undone.
        await dumpCommand(desktop.env, '--select', browser.pid, 3, 4);
        await new Promise((r) => setTimeout(r, 300));
        await xdotool('type', '#');
        await waitFor(`${id} typed over its selection`, async () => {
          const { field: f } = await dumpCommand(desktop.env, '--text', browser.pid);
          return f.AXValue === FIELD_TEXT.replace('b e\u0301', '#');
        }, 5000);
        await xdotool('key', 'ctrl+z');
        await waitFor(`${id} restored`, async () => (await dumpCommand(desktop.env, '--text', browser.pid)).field.AXValue === FIELD_TEXT, 5000);
      }
    });

    it('reads the page through text markers', async () => {
      await focusBack('single');
      await dumpCommand(desktop.env, '--select', browser.pid, 3, 4);
      await new Promise((r) => setTimeout(r, 300));
      // A selection in a field whose text has characters outside the BMP is not read (see the
      // selection writes above); the page's own selection is, below.
      const web = await dumpCommand(desktop.env, '--markers', browser.pid);
      assert.equal(web.selected, '');
      for (const name of ['AXStartTextMarker', 'AXEndTextMarker', 'AXSelectedTextMarkerRange', 'AXFocusedUIElement'])
        assert.ok(web.attributes.includes(name), name);
      assert.deepEqual(web.parameterized, [
        'AXStringForRange',
        'AXStringForTextMarkerRange',
        'AXTextMarkerRangeForUnorderedTextMarkers',
      ]);
      assert.equal(web.orderError, 0);
      assert.equal(web.ordered, true);
      // Blocks on lines of their own, the fields' text in place, never the password.
      assert.match(web.whole, /^Text fields\nParagraph 1\nParagraph 2\n/);
      assert.ok(web.whole.includes(`\nNotes\n${FIELD_TEXT}\n${FIELD_TEXT}\n`), web.whole);
      assert.ok(!web.whole.includes('hunter2') && !web.whole.includes('\u2022'));
      assert.match(web.whole, /Paragraph 40\n$/);
      // A marker the backend did not make is refused.
      assert.equal(web.bogusError, -25201);
    });

    it('delivers text notifications of the registered field only', async () => {
      await focusBack('single');
      const watcher = await watch(desktop.env, browser.pid, { field: true });
      try {
        const { events } = watcher;
        await xdotool('key', 'End');
        await xdotool('type', '--delay', '50', 'xy');
        await waitFor('the typed text', async () =>
          events().some(([name, , value]) => name === 'AXValueChanged' && value === `${FIELD_TEXT}xy`));
        assert.ok(events().some(([name]) => name === 'AXSelectedTextChanged'), JSON.stringify(events()));
        // Focus moves on; typing into the next field is no edit of the registered one.
        await xdotool('key', 'Tab');
        await waitFor('the focus change', async () =>
          events().some(([name, role]) => name === 'AXFocusedUIElementChanged' && role === 'AXTextArea'));
        const before = events().length;
        await xdotool('type', '--delay', '50', 'zz');
        await focusedField('multi');
        await new Promise((r) => setTimeout(r, 500));
        const later = events().slice(before);
        assert.ok(later.every(([name]) => name === 'AXFocusedUIElementChanged'), JSON.stringify(later));
      } finally {
        watcher.stop();
      }
    });

    it('reads text selected on the page through the selected marker range', async () => {
      // The page selects from one paragraph to another when its address says so (a new load).
      await xdotool('key', 'ctrl+l');
      await xdotool('type', '--delay', '5', `file://${textFieldsPage}?nodes=40&again=1#select=p2-p3`);
      await xdotool('key', 'Return');
      let last;
      await waitFor('the page selection', async () => {
        last = await dumpCommand(desktop.env, '--markers', browser.pid);
        return last.selected === 'Paragraph 2\nParagraph 3';
      }, 10000).catch((err) => assert.fail(`${err.message}: ${JSON.stringify(last?.selected)}`));
    });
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

// An application may answer with references whose bus names are not bus names: they name no
// object (never called, which GDBus would refuse) and the rest of the tree still reads.
describe('an application answering ill-formed references', () => {
  it('reads them as elements that are gone', async () => {
    const bus = await startBus();
    const env = { ...bus.env, AT_SPI_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS };
    const fake = spawn('/usr/bin/python3', [join(root, 'platform/test/fake_atspi_app.py')], {
      env: withoutPreload(env),
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      await new Promise((done, fail) => {
        fake.stdout.once('data', done);
        fake.once('exit', (code) => fail(new Error(`fake application exited (${code})`)));
      });
      const { stdout, stderr } = await run(dumpTool, [String(fake.pid)], { env: withoutPreload(env), timeout: 20000 });
      const tree = JSON.parse(stdout);
      assert.equal(tree.AXTitle, 'Fake');
      assert.deepEqual(
        tree.children.map((c) => c.AXTitle ?? c.error),
        ['Window', -25202, -25202, -25202],
      );
      assert.equal(tree.children[0].children[0].AXTitle, 'OK');
      assert.doesNotMatch(stderr, /CRITICAL/);
    } finally {
      fake.kill();
      await bus.stop();
    }
  });
});
