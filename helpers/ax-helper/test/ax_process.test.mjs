// orvix-ax-helper as the host runs it: one command per line on standard input, a base64 reply
// line and a done line for each on standard output, against the stand-in desktop.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';

const TRUST = '__ORVIX_AX_TRUST__';
const READY = '__ORVIX_AX_READY__';
const DONE = '__ORVIX_AX_DONE__';
const DIAG = '__ORVIX_AX_DIAG__';
const EMPTY_CONTEXT = '\n\n<<<ORVIX_SEL>>><<<ORVIX_SURROUND>>><<<ORVIX_WIN>>><<<ORVIX_PURPOSE>>>';

const slackInHuddle = {
  trusted: true,
  frontmost: 42,
  applications: [
    {
      pid: 42,
      bundleId: 'com.tinyspeck.slackmacgap',
      name: 'Slack',
      AXFocusedWindow: { element: 'main' },
      windows: [
        {
          id: 'main',
          AXRole: 'AXWindow',
          AXTitle: 'Huddle - Slack',
          children: [{ AXRole: 'AXButton', AXDescription: 'Leave huddle' }],
        },
      ],
    },
  ],
};

async function withHelper(doc, env, body) {
  const desktop = tempDesktop(doc);
  const helper = startProcess('orvix-ax-helper', [], { desktop: desktop.path, env });
  try {
    await helper.waitForLine(READY);
    await body(helper);
  } finally {
    await helper.dispose();
    desktop.remove();
  }
}

// The replies written after the ready line: { diag, payload } per done line.
function replies(lines) {
  const out = [];
  let diag = null;
  let payload = null;
  for (const line of lines.slice(lines.indexOf(READY) + 1)) {
    if (line === DONE) {
      out.push({ diag, payload });
      diag = payload = null;
    } else if (line.startsWith(DIAG)) {
      diag = line.slice(DIAG.length);
    } else {
      assert.equal(payload, null, `two reply lines before a done line: ${JSON.stringify(lines)}`);
      assert.match(line, /^[A-Za-z0-9+/]*={0,2}$/);
      payload = Buffer.from(line, 'base64').toString('utf8');
    }
  }
  return out;
}

const waitForReplies = (helper, n) =>
  helper.waitFor((s) => s.lines.filter((l) => l === DONE).length >= n, 10000, `${n} replies`);

describe('orvix-ax-helper', () => {
  it('announces trust, then readiness, before reading any command', async () => {
    for (const trusted of [true, false]) {
      await withHelper({ ...slackInHuddle, trusted }, {}, async (h) => {
        assert.deepEqual(h.state.lines.slice(0, 2), [`${TRUST}${trusted}`, READY]);
      });
    }
  });

  it('answers a burst in order, exact words only, and leaves on "exit" without output', async () => {
    await withHelper(slackInHuddle, {}, async (h) => {
      const burst = [
        'verify-arm', 'exit ', 'EXIT', 'context x', 'scribe-select-range', '', 'verify-poll',
        'slack-huddle-check', 'slack-huddle-any-window', 'teams-call-check', 'identity',
        'verify-disarm', 'mic-holders', 'scribe-select-range 3 0',
      ];
      h.sendRaw(burst.join('\n') + '\r\nverify-arm\r\n');
      await waitForReplies(h, burst.length + 1);
      const payloads = replies(h.state.lines).map((r) => r.payload);
      assert.deepEqual(JSON.parse(payloads[10]), {
        app: 'Slack', bundle: 'com.tinyspeck.slackmacgap', title: 'Huddle - Slack', url: '',
      });
      assert.deepEqual(JSON.parse(payloads[12]), { supported: false, holders: [] });
      payloads[10] = payloads[12] = 'json';
      assert.deepEqual(payloads, [
        '{"armed":false}',
        EMPTY_CONTEXT, EMPTY_CONTEXT, EMPTY_CONTEXT, EMPTY_CONTEXT, EMPTY_CONTEXT,
        '{"armed":false,"changed":false,"text":"","app":""}',
        'true',
        'true',
        'false',
        'json',
        '{"ok":true}',
        'json',
        '{"ok":false,"reason":"no-focus"}',
        '{"armed":false}',
      ]);
      const before = h.state.lines.length;
      h.send('exit');
      h.send('verify-arm');
      assert.deepEqual(await h.exited, { code: 0, signal: null });
      assert.equal(h.state.lines.length, before);
      assert.deepEqual(h.state.logs, []);
    });
  });

  it('answers the command before end of input, then exits with status 0', async () => {
    await withHelper(slackInHuddle, {}, async (h) => {
      h.sendRaw('slack-huddle-check\nverify-disarm');  // the last line has no line feed
      h.closeInput();
      assert.deepEqual(await h.exited, { code: 0, signal: null });
      assert.deepEqual(replies(h.state.lines).map((r) => r.payload), ['true', '{"ok":true}']);
    });
  });

  it('writes the diagnostics line for context commands only when ORVIX_AX_DEBUG is present', async () => {
    const noFrontmost = { applications: [] };
    await withHelper(noFrontmost, { ORVIX_AX_DEBUG: '' }, async (h) => {
      h.sendRaw('context\ncontext-clip\ncaret\n');
      await waitForReplies(h, 3);
      const all = `${EMPTY_CONTEXT}<<<ORVIX_URL>>><<<ORVIX_FIELD>>><<<ORVIX_CARET>>>`;
      assert.deepEqual(replies(h.state.lines), [
        { diag: 'no frontmost application', payload: all },
        { diag: 'no frontmost application', payload: all },
        { diag: null, payload: '\n\n0\n0' },
      ]);
    });
    if ('ORVIX_AX_DEBUG' in process.env) return; // it would reach the helper through the environment
    await withHelper(noFrontmost, {}, async (h) => {
      h.send('context');
      await waitForReplies(h, 1);
      assert.deepEqual(replies(h.state.lines).map((r) => r.diag), [null]);
    });
  });

  it('reads the focused field, moves its selection, and copies the selection when asked', async () => {
    const value = 'Hello wo\u0308rld \u{1F600} there';
    const editor = {
      frontmost: 42,
      pasteboard: { changeCount: 3, items: [[{ type: 'public.png', base64: 'iVBORw0KGgo=' }]] },
      applications: [
        {
          pid: 42,
          bundleId: 'com.example.editor',
          name: 'Editor',
          copy: {},
          AXFocusedWindow: { element: 'w' },
          AXFocusedUIElement: { element: 'field' },
          windows: [
            {
              id: 'w',
              AXRole: 'AXWindow',
              AXTitle: 'Notes',
              children: [
                {
                  id: 'field', AXRole: 'AXTextArea', AXValue: value,
                  AXSelectedTextRange: { range: [8, 0] }, AXPlaceholderValue: ' Note ',
                },
              ],
            },
          ],
        },
      ],
    };
    const b64 = (text) => Buffer.from(text).toString('base64');
    await withHelper(editor, {}, async (h) => {
      h.sendRaw('context\ncaret\nscribe-select-range 0 5\nscribe-snapshot\ncontext-clip\n');
      await waitForReplies(h, 5);
      const [context, caret, select, snapshot, clip] = replies(h.state.lines).map((r) => r.payload);
      const field = `multi:${b64('Note')}`;
      const caretSection = `0:${b64('Hello wo')}:${b64('\u0308rld \u{1F600} there')}:`;
      // The caret sits between "o" and its combining mark: the caret section cuts at the UTF-16
      // unit, the surrounding text leaves out the character the caret splits.
      assert.equal(context, `Editor\ncom.example.editor\nNotes<<<ORVIX_SEL>>><<<ORVIX_SURROUND>>>` +
        `Hello wrld \u{1F600} there<<<ORVIX_WIN>>>${value}<<<ORVIX_PURPOSE>>>AXTextArea` +
        `<<<ORVIX_URL>>><<<ORVIX_FIELD>>>${field}<<<ORVIX_CARET>>>${caretSection}`);
      assert.equal(caret, `Editor\ncom.example.editor\n42\n0<<<ORVIX_FIELD>>>${field}` +
        `<<<ORVIX_CARET>>>${caretSection}`);
      assert.equal(select, '{"ok":true}');
      const shot = JSON.parse(snapshot);
      assert.deepEqual([shot.ok, shot.selStart, shot.selLen, shot.value, shot.valueLength],
        [true, 0, 5, value, 19]);
      assert.equal(clip.split('<<<ORVIX_SEL>>>')[1].split('<<<ORVIX_SURROUND>>>')[0], 'Hello');
    });
  });
});
