// The services addon's focused-element functions on a real desktop: a GTK editor and the text
// fields of a page in Chromium on a private X display with the accessibility bus on, read through
// AT-SPI as the host reads them around a dictation.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, describe, it } from 'node:test';

import {
  activateWindowOf,
  pressKeys,
  startChromium,
  startDesktop,
  startGtkWindow,
  waitFor,
} from '../../../scripts/lib/desktop.mjs';
import { FIELD_TEXT, textFieldsUrl } from '../../../platform/test/text_fields.mjs';

const TEXT = FIELD_TEXT;

// The platform is chosen when the addon loads, from the environment of that moment.
delete process.env.ORVIX_SIM_DESKTOP;
const desktop = await startDesktop();
Object.assign(process.env, desktop.env);
const require = createRequire(import.meta.url);
const services = require('../index.js');
after(() => desktop.stop());

describe('focused-element functions on a real desktop', () => {
  it('read a GTK editor: value, token, the text before and after the caret in UTF-16 units', async () => {
    // The caret after "a😀b" (character 3 = UTF-16 unit 4).
    const editor = await startGtkWindow(desktop.env, ['--editor', '--text', TEXT, '--caret', '3']);
    try {
      await activateWindowOf(desktop.env, editor.pid);
      const focused = await waitFor('the editor focused', () => services.readFocusedText());
      assert.deepEqual(focused, { value: TEXT, role: 'AXTextArea', subrole: '', pid: editor.pid, isSecure: false });
      const app = services.frontmostApplication();
      assert.equal(app.pid, editor.pid);

      const token = services.captureFocusedElement();
      assert.ok(token);
      assert.equal(services.isFocusedElement(token), true);
      assert.deepEqual(services.readCaretTail(token, 400, 40), { selectionLength: 0, before: 'a\u{1F600}b', after: TEXT.slice(4) });
      // Counts are UTF-16 units: the three units before the caret are the emoji's two and "b".
      assert.deepEqual(services.readCaretTail(token, 3, 2), { selectionLength: 0, before: '\u{1F600}b', after: ' e' });
      assert.deepEqual(services.readCaretTail(token, -3, 0), { selectionLength: 0, before: '', after: '' });
    } finally {
      await editor.stop();
    }
  });

  it('read the fields of a page in Chromium, and let a token go when the focus moves on', async () => {
    const page = { href: textFieldsUrl({ hash: 'focus=single' }) };
    const browser = await startChromium(desktop.env, page.href);
    try {
      await activateWindowOf(desktop.env, browser.pid);
      const single = await waitFor('the single-line field focused', () => {
        const f = services.readFocusedText();
        return f?.role === 'AXTextField' ? f : null;
      });
      assert.deepEqual(single, { value: TEXT, role: 'AXTextField', subrole: '', pid: browser.pid, isSecure: false });
      const token = services.captureFocusedElement();
      assert.equal(services.isFocusedElement(token), true);
      await pressKeys(desktop.env, 'End');
      await waitFor('the caret at the end', () => services.readCaretTail(token, 400, 40)?.before === TEXT);
      assert.deepEqual(services.readCaretTail(token, 4, 40), { selectionLength: 0, before: ' end', after: '' });

      // Tab: the text area, the contenteditable, the password field, the search field.
      await pressKeys(desktop.env, 'Tab');
      const multi = await waitFor('the text area focused', () => {
        const f = services.readFocusedText();
        return f?.role === 'AXTextArea' ? f : null;
      });
      assert.equal(multi.value, TEXT);
      assert.equal(services.isFocusedElement(token), false);
      assert.equal(services.readCaretTail(token, 10, 10), null);

      await pressKeys(desktop.env, 'Tab', 'Tab');
      await waitFor('the password field focused', async () => {
        const other = services.captureFocusedElement();
        return other && !services.isFocusedElement(token) && services.readFocusedText() === null;
      });
      await pressKeys(desktop.env, 'Tab');
      const search = await waitFor('the search field focused', () => services.readFocusedText());
      assert.deepEqual(search, { value: '', role: 'AXTextField', subrole: 'AXSearchField', pid: browser.pid, isSecure: false });
    } finally {
      await browser.stop();
    }
  });
});
