// orvix-ax-helper on a real desktop: a GTK editor and a page of text fields in Chromium on a
// private X display with the accessibility bus on, read through AT-SPI. Every field holds text with
// an emoji, a combining mark and another character outside the BMP, so that the UTF-16 ranges of
// the replies are checked where they differ from characters.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';

import {
  activateWindowOf,
  pressKeys,
  startChromium,
  startDesktop,
  startGtkWindow,
  waitFor,
} from '../../../scripts/lib/desktop.mjs';
import { binPath, startProcess } from '../../../scripts/lib/process.mjs';
import { plugMic, startServer } from '../../../scripts/lib/pulse.mjs';
import { FIELD_TEXT, textFieldsUrl } from '../../../platform/test/text_fields.mjs';
import { parseCaretReply, parseContext, startAxHelper } from '../host.mjs';

const TEXT = FIELD_TEXT;
const EDITOR_TEXT = `${TEXT}\nsecond line`;
const PASSWORD = 'hunter2';

describe('orvix-ax-helper on a real desktop', () => {
  let desktop;
  let helper;

  before(async () => {
    desktop = await startDesktop();
    helper = await startAxHelper({ env: { ...desktop.env, ORVIX_SIM_DESKTOP: '' } });
  });
  after(async () => {
    await helper?.stop();
    await desktop?.stop();
  });

  // Asks until `check(reply)` holds (the application may still be settling after a key press).
  async function settled(command, parse, check, what) {
    let last;
    try {
      return await waitFor(what, async () => {
        last = parse((await helper.ask(command)).payload);
        return check(last) ? last : null;
      }, 10000);
    } catch (error) {
      error.message += `; last reply: ${JSON.stringify(last)}`;
      throw error;
    }
  }

  it('starts trusted', () => assert.equal(helper.trusted, true));

  describe('in a GTK editor', () => {
    let editor;
    before(async () => {
      editor = await startGtkWindow(desktop.env, ['--editor', '--text', EDITOR_TEXT]);
      await activateWindowOf(desktop.env, editor.pid);
    });
    after(() => editor?.stop());

    it('places the caret and reads the text around it in UTF-16 units', async () => {
      assert.equal((await helper.ask('scribe-select-range 3 0')).payload, '{"ok":true}');
      const context = await settled('context', parseContext, (c) => c.caret?.before === 'a\u{1F600}', 'the caret after the emoji');
      assert.equal(context.title, 'Orvix editor');
      assert.equal(context.purpose, 'AXTextArea');
      assert.equal(context.sel, '');
      assert.equal(context.win, EDITOR_TEXT);
      assert.equal(context.surround, EDITOR_TEXT);
      assert.equal(context.url, '');
      assert.deepEqual(context.field, { kind: 'multi', label: '' });
      assert.deepEqual(context.caret, { cut: false, before: 'a\u{1F600}', after: EDITOR_TEXT.slice(3), ends: '' });

      const caret = parseCaretReply((await helper.ask('caret')).payload);
      assert.equal(caret.pid, editor.pid);
      assert.equal(caret.secure, false);
      assert.deepEqual(caret.caret, context.caret);
    });

    it('selects a range that the application then shows as its selection', async () => {
      // "b e\u0301": four UTF-16 units after the emoji.
      assert.equal((await helper.ask('scribe-select-range 3 4')).payload, '{"ok":true}');
      const snapshot = await settled('scribe-snapshot', JSON.parse, (s) => s.selLen === 4, 'the selection');
      assert.equal(snapshot.ok, true);
      assert.equal(snapshot.selStart, 3);
      assert.equal(snapshot.selectedText, 'b e\u0301');
      assert.equal(snapshot.value, EDITOR_TEXT);
      const context = parseContext((await helper.ask('context')).payload);
      assert.equal(context.sel, 'b e\u0301');
      assert.equal(context.caret.ends, 'be\u0301');
      assert.equal(context.caret.before, 'a\u{1F600}');
    });

    it('names the application and its window', async () => {
      const identity = await helper.askJson('identity');
      assert.equal(identity.title, 'Orvix editor');
      assert.equal(identity.url, '');
      assert.notEqual(identity.app, '');
    });
  });

  // The copy behind "context-clip" when a field does not expose its selection: the chord goes to
  // the focused window through XTest, the clipboard's new owner gives the selection, and what the
  // clipboard held before (here the text another window had copied, in all the forms it offered)
  // is served again afterwards.
  it('copies the selection through the clipboard and puts the clipboard back', async () => {
    const editor = await startGtkWindow(desktop.env, ['--editor', '--text', EDITOR_TEXT, '--select', '2', '6', '--clipboard', 'copied earlier \u{1F4CB}']);
    const clipboardItems = async () => {
      const { stdout } = await new Promise((ok, fail) =>
        execFile(binPath('orvix_clip_probe'), ['read'], { env: { ...process.env, ...desktop.env } }, (e, out) => (e ? fail(e) : ok({ stdout: out }))),
      );
      return JSON.parse(stdout);
    };
    let probe;
    try {
      await activateWindowOf(desktop.env, editor.pid);
      const before = await clipboardItems();
      assert.equal(before[0]['public.utf8-plain-text'], 'copied earlier \u{1F4CB}');
      probe = startProcess('orvix_clip_probe', ['copy'], { env: desktop.env });
      await probe.waitFor((s) => s.lines.length > 0, 10000, 'the copy');
      const result = JSON.parse(probe.state.lines[0]);
      assert.equal(result.copied, 'b e\u0301');
      assert.deepEqual(result.before, before);
      // Another client now reads the same item, every type of it, from the clipboard.
      assert.deepEqual(await clipboardItems(), before);
    } finally {
      probe?.closeInput();
      await probe?.exited;
      await editor.stop();
    }
  });

  describe('in Chromium', () => {
    let browser;
    const page = { href: textFieldsUrl({ hash: 'focus=single' }) };

    before(async () => {
      browser = await startChromium(desktop.env, page.href);
      await activateWindowOf(desktop.env, browser.pid);
      await settled('context', parseContext, (c) => c.purpose === 'AXTextField', 'the single-line field focused');
    });
    after(() => browser?.stop());

    const sameField = (context, f) => JSON.stringify(context.field) === JSON.stringify(f.field);
    // Tab moves the focus from one field to the next, in page order.
    const fields = [
      { id: 'single', purpose: 'AXTextField', field: { kind: 'single', label: '' } },
      { id: 'multi', purpose: 'AXTextArea', field: { kind: 'multi', label: 'Notes' } },
      { id: 'rich', purpose: 'AXTextArea', field: { kind: 'multi', label: '' } },
    ];
    for (const [i, f] of fields.entries()) {
      it(`reads and selects in the ${f.id} field`, async () => {
        if (i > 0) await pressKeys(desktop.env, 'Tab');
        await settled('context', parseContext, (c) => c.purpose === f.purpose && sameField(c, f), `the ${f.id} field focused`);
        assert.equal((await helper.ask('scribe-select-range 3 0')).payload, '{"ok":true}');
        const context = await settled('context', parseContext, (c) => c.caret?.before === 'a\u{1F600}', 'the caret after the emoji');
        assert.equal(context.app, 'Chromium');
        assert.equal(context.bundle, 'com.google.Chrome');
        assert.match(context.title, /Orvix text fields/);
        // The page address comes from a web area at or below the focused element: none below a
        // field. The window text is the page's text, longer than the field's.
        assert.equal(context.url, '');
        assert.ok(context.win.includes(`${TEXT}\nNotes\n${TEXT}`), context.win);
        assert.equal(context.surround, TEXT);
        assert.deepEqual(context.field, f.field);
        assert.deepEqual(context.caret, { cut: false, before: 'a\u{1F600}', after: TEXT.slice(3), ends: '' });

        // The emoji alone: UTF-16 units 1 and 2. Chromium's reports of a selection in a text
        // like this one are wrong, so the accessible selection is the caret at its end; the
        // clipboard copy of "context-clip" gets the selected text.
        assert.equal((await helper.ask('scribe-select-range 1 2')).payload, '{"ok":true}');
        const atEnd = await settled('context', parseContext, (c) => c.caret?.before === 'a\u{1F600}', 'the caret after the emoji');
        assert.equal(atEnd.sel, '');
        const copied = parseContext((await helper.ask('context-clip')).payload);
        assert.equal(copied.sel, '\u{1F600}');
        const snapshot = await helper.askJson('scribe-snapshot');
        assert.equal(snapshot.selStart, 3);
        assert.equal(snapshot.selLen, 0);
      });
    }

    it('never reveals the password field', async () => {
      await pressKeys(desktop.env, 'Tab');
      const context = await settled('context', parseContext, (c) => c.purpose === 'secure', 'the password field focused');
      for (const key of ['sel', 'surround', 'win', 'url', 'field', 'caret']) assert.ok(!context[key], `${key}: ${context[key]}`);
      const caret = parseCaretReply((await helper.ask('caret')).payload);
      assert.equal(caret.secure, true);
      assert.equal(caret.field, null);
      const snapshot = await helper.askJson('scribe-snapshot');
      assert.equal(snapshot.secure, true);
      assert.equal(snapshot.value, undefined);
      assert.deepEqual(await helper.askJson('scribe-select-range 0 3'), { ok: false, reason: 'secure' });
      for (const command of ['context', 'context-clip', 'caret', 'scribe-snapshot', 'webarea-probe', 'identity']) {
        const { payload } = await helper.ask(command);
        assert.ok(!payload.includes(PASSWORD), `${command} revealed the password`);
      }
    });

    it('names the browser, its window and the page', async () => {
      const identity = await helper.askJson('identity');
      assert.deepEqual({ ...identity, title: undefined }, { app: 'Chromium', bundle: 'com.google.Chrome', title: undefined, url: page.href });
      assert.match(identity.title, /Orvix text fields/);
    });

    it('probes the web area', async () => {
      const report = (await helper.ask('webarea-probe')).payload;
      assert.match(report, /^webarea-found nodes=\d+\n/);
      assert.match(report, /\nparams: .*AXStringForTextMarkerRange/);
    });
  });

  // The microphone's holders come from the sound server's recording streams: a browser records
  // through its audio service, a helper process, which the reply traces back to the browser.
  it('names the processes recording from the microphone', async () => {
    const pulse = await startServer();
    const dir = await mkdtemp(join(tmpdir(), 'orvix-mic-page-'));
    let browser;
    let recorder;
    try {
      await plugMic({ env: pulse.env });
      const env = { ...desktop.env, PULSE_SERVER: pulse.env.PULSE_SERVER, PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG };
      recorder = await startAxHelper({ env });
      assert.deepEqual(await recorder.askJson('mic-holders'), { supported: true, holders: [] });
      const page = join(dir, 'mic.html');
      await writeFile(page, '<!doctype html><title>Mic</title><script>navigator.mediaDevices.getUserMedia({audio: true}).then((s) => { window.stream = s; document.title = "Mic on"; });</script>');
      browser = await startChromium(env, pathToFileURL(page).href, { args: ['--use-fake-ui-for-media-stream'] });
      const reply = await waitFor('the browser recording', async () => {
        const r = await recorder.askJson('mic-holders');
        return r.holders.length ? r : null;
      }, 20000);
      assert.equal(reply.supported, true);
      assert.equal(reply.holders.length, 1);
      const [holder] = reply.holders;
      assert.notEqual(holder.pid, browser.pid);
      assert.equal(holder.bundleId, 'chromium');
      assert.equal(holder.appBundleId, 'com.google.Chrome');
    } finally {
      await recorder?.stop();
      await browser?.stop();
      await pulse.stop();
      await rm(dir, { recursive: true, force: true });
    }
  });
});
