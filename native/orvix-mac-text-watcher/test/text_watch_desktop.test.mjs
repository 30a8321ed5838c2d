// The focused-text watch on a real desktop: a GTK editor and a text area of a page in Chromium on
// a private X display with the accessibility bus on. The user's typing comes through XTest
// (xdotool); the watch must report it after a pause (idle) and when the focus moves on (blur).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';

import {
  activateWindowOf,
  pressKeys,
  startChromium,
  startDesktop,
  startGtkWindow,
  typeText,
  waitFor,
} from '../../../scripts/lib/desktop.mjs';
import { FIELD_TEXT, textFieldsUrl } from '../../../platform/test/text_fields.mjs';

const TEXT = FIELD_TEXT;

// The platform is chosen when the addon loads, from the environment of that moment.
delete process.env.ORVIX_SIM_DESKTOP;
const desktop = await startDesktop();
Object.assign(process.env, desktop.env);
const require = createRequire(import.meta.url);
const watcher = require('../index.js');
after(() => desktop.stop());

// Starts a watch on the focused field once there is one; events are collected as parsed flushes.
async function startWatch(options = {}) {
  const events = [];
  const handle = await waitFor('a focused editable field', () =>
    watcher.startFocusedTextWatch({
      idleMs: 400,
      deadlineMs: 60000,
      ...options,
      emit: (kind, data) => events.push(kind === 'flush' ? JSON.parse(data) : { error: data }),
    }),
  );
  return { handle, events };
}

describe('the focused-text watch on a real desktop', () => {
  it('is trusted', () => assert.equal(watcher.isAccessibilityTrusted(), true));

  it('follows typing in a GTK editor: idle after a pause, blur when the focus moves on', async () => {
    const editor = await startGtkWindow(desktop.env, ['--editor', '--with-entry', '--text', 'Dear Ana,', '--caret', '9']);
    let watch;
    try {
      await activateWindowOf(desktop.env, editor.pid);
      watch = await startWatch({ pid: editor.pid });
      assert.equal(watch.handle.baseline, 'Dear Ana,');
      await typeText(desktop.env, ' thanks');
      await waitFor('an idle flush with the typing', () =>
        watch.events.find((e) => e.reason === 'idle' && e.text === 'Dear Ana, thanks'),
      );
      await pressKeys(desktop.env, ...Array(6).fill('BackSpace'));
      await typeText(desktop.env, 'ks!');
      await waitFor('an idle flush with the correction', () =>
        watch.events.find((e) => e.reason === 'idle' && e.text === 'Dear Ana, ks!'),
      );
      // Control-Tab leaves the text view for the entry below it.
      await pressKeys(desktop.env, 'ctrl+Tab');
      const blur = await waitFor('a blur flush', () => watch.events.find((e) => e.reason === 'blur'));
      assert.equal(blur.text, 'Dear Ana, ks!');
      // Nothing follows a blur, not even for typing in the entry.
      await typeText(desktop.env, 'x');
      await new Promise((r) => setTimeout(r, 800));
      assert.equal(watch.events.at(-1), blur);
      assert.equal(watch.events.filter((e) => e.reason === 'blur' || e.error).length, 1);
    } finally {
      watch?.handle.stop();
      await editor.stop();
    }
  });

  it('follows typing in a text area of a page in Chromium', async () => {
    const page = { href: textFieldsUrl({ hash: 'focus=multi' }) };
    const browser = await startChromium(desktop.env, page.href);
    let watch;
    try {
      await activateWindowOf(desktop.env, browser.pid);
      watch = await startWatch({ pid: browser.pid });
      assert.equal(watch.handle.baseline, TEXT);
      await pressKeys(desktop.env, 'ctrl+End');
      await typeText(desktop.env, ' more');
      await waitFor('an idle flush with the typing', () =>
        watch.events.find((e) => e.reason === 'idle' && e.text === `${TEXT} more`),
      );
      await pressKeys(desktop.env, 'Tab');
      const blur = await waitFor('a blur flush', () => watch.events.find((e) => e.reason === 'blur'));
      assert.equal(blur.text, `${TEXT} more`);
    } finally {
      watch?.handle.stop();
      await browser.stop();
    }
  });

  it('does not watch a password field', async () => {
    const page = { href: textFieldsUrl({ hash: 'focus=rich' }) };
    const browser = await startChromium(desktop.env, page.href);
    try {
      await activateWindowOf(desktop.env, browser.pid);
      const rich = await startWatch({ pid: browser.pid });
      assert.equal(rich.handle.baseline, TEXT);
      rich.handle.stop();
      // The next field is the password field: from then on no watch starts.
      await pressKeys(desktop.env, 'Tab');
      await new Promise((r) => setTimeout(r, 300));
      for (let i = 0; i < 5; ++i) {
        const handle = watcher.startFocusedTextWatch({ pid: browser.pid, emit: () => {} });
        handle?.stop();
        assert.equal(handle, null);
        await new Promise((r) => setTimeout(r, 100));
      }
    } finally {
      await browser.stop();
    }
  });
});
