// The services addon as the host uses it: loaded with require(), its functions called against a
// stand-in desktop file that each test rewrites. What the functions do to the system (posted
// events, pasteboard items, calls of system functions) is checked in services_test.cpp.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { inspect } from 'node:util';
import { fileURLToPath } from 'node:url';
import { after, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

// Present in every version: both Fn functions and the duck function, which the addon looks up
// once per process.
const base = {
  settings: { fnUsage: { get: 1, update: true } },
  audio: { duck: {} },
};

const EDITOR = 500;
let version = 0;

// One desktop version: an editor (frontmost) whose window holds `fields`, focused on `focus`.
function desktopDoc({ fields = [], focus, frontmost = EDITOR, audio = {}, settings = {}, ...rest } = {}) {
  const name = `editor-${++version}`;
  return {
    name,
    doc: {
      ...rest,
      frontmost,
      settings: { ...base.settings, ...settings },
      audio: { ...base.audio, ...audio },
      applications: [{
        pid: EDITOR, bundleId: 'com.example.editor', name,
        AXFocusedUIElement: focus ? { element: focus } : { error: -25212 },
        windows: [{ id: 'win', AXRole: 'AXWindow', children: fields }],
      }],
    },
  };
}

const desktop = tempDesktop(desktopDoc().doc);
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const services = require('../index.js');
const addonDir = process.env.ORVIX_ADDON_DIR || path.join(here, '..', '..', '..', 'build', 'default', 'addons');
const { makeExternal } = require(path.join(addonDir, 'orvix_test_foreign_external.node'));

async function until(condition, what) {
  for (let i = 0; i < 500; i++) {
    if (condition()) return;
    await sleep(10);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Writes a desktop version and waits until the addon's process has loaded it.
async function show(options) {
  const { name, doc } = desktopDoc(options);
  desktop.write(doc);
  if (doc.frontmost === EDITOR) {
    await until(() => services.frontmostApplication()?.name === name, name);
  } else {
    await until(() => services.frontmostApplication() === null, 'no frontmost application');
  }
}

const field = (id, role, value, extra = {}) => ({ id, AXRole: role, AXValue: value, ...extra });
const caretAt = (location, length = 0) => ({ AXSelectedTextRange: { range: [location, length] } });

describe('orvix_mac_services', () => {
  after(() => desktop.remove());

  it('registers the seventeen functions in order', () => {
    assert.deepEqual(Object.keys(services), [
      'automationStatusForSystemEvents', 'postKeyChord', 'readFocusedText', 'captureFocusedElement',
      'isFocusedElement', 'readCaretTail', 'frontmostApplication', 'fnUsageType', 'setFnUsageType',
      'defaultOutputDeviceId', 'defaultOutputIsHeadphones', 'outputMuted', 'setOutputMuted',
      'duckOtherOutputs', 'unduckOutputs', 'otherProcessPlayingOutput', 'writeTransientPasteboard',
    ]);
    assert.ok(Object.values(services).every((f) => typeof f === 'function'));
  });

  it('throws for wrong arguments with the exact messages', () => {
    const token = makeExternal();
    const isFocused = 'isFocusedElement(token) expects a captureFocusedElement() token';
    const caretTail = 'readCaretTail(token, beforeUnits, afterUnits) expects a token and counts';
    const fnType = 'setFnUsageType requires a numeric usage type';
    const fnRange = 'Fn usage type must be between 0 and 3';
    const cases = [
      ['isFocusedElement', [], TypeError, isFocused],
      ['isFocusedElement', ['token'], TypeError, isFocused],
      ['isFocusedElement', [{}], TypeError, isFocused],
      ['readCaretTail', [token, 5], TypeError, caretTail],
      ['readCaretTail', [{}, 5, 5], TypeError, caretTail],
      ['readCaretTail', [token, '5', 5], TypeError, caretTail],
      ['readCaretTail', [token, 5, null], TypeError, caretTail],
      ['postKeyChord', [], TypeError, 'postKeyChord requires a numeric keyCode'],
      ['postKeyChord', ['9', true], TypeError, 'postKeyChord requires a numeric keyCode'],
      ['setFnUsageType', [], TypeError, fnType],
      ['setFnUsageType', ['2'], TypeError, fnType],
      ...[4, -1, 1.5, NaN, Infinity, -Infinity].map((v) => ['setFnUsageType', [v], RangeError, fnRange]),
      ['setOutputMuted', [], TypeError, 'setOutputMuted requires a boolean'],
      ['setOutputMuted', ['yes'], TypeError, 'setOutputMuted requires a boolean'],
      ['setOutputMuted', [1, 41], TypeError, 'setOutputMuted requires a boolean'],
      ['duckOtherOutputs', [], TypeError, 'duckOtherOutputs requires a level'],
      ['duckOtherOutputs', ['0.5'], TypeError, 'duckOtherOutputs requires a level'],
      ...[Infinity, -Infinity, NaN, 1e39].map((v) => ['duckOtherOutputs', [v, 0], TypeError, 'duckOtherOutputs level must be finite']),
      ['unduckOutputs', [], TypeError, 'unduckOutputs requires an array of device ids'],
      ['unduckOutputs', [41], TypeError, 'unduckOutputs requires an array of device ids'],
      ['unduckOutputs', [{ length: 1, 0: 41 }], TypeError, 'unduckOutputs requires an array of device ids'],
      ['writeTransientPasteboard', [], TypeError, 'writeTransientPasteboard requires a string'],
      ['writeTransientPasteboard', [5], TypeError, 'writeTransientPasteboard requires a string'],
    ];
    for (const [name, args, type, message] of cases) {
      assert.throws(() => services[name](...args), (error) => {
        assert.equal(error.constructor, type, `${name}(${inspect(args)})`);
        assert.equal(error.message, message);
        return true;
      });
    }
  });

  it('reads only text inputs, never secure ones', async () => {
    const fields = [
      field('name', 'AXTextField', 'Ada Lovelace'),
      field('search', 'AXTextField', 'query', { AXSubrole: 'AXSearchField' }),
      field('notes', 'AXTextArea', 'line one\nline two'),
      field('combo', 'AXComboBox', 'Paris'),
      field('password', 'AXTextField', 'hunter2', { AXSubrole: 'AXSecureTextField' }),
      { id: 'button', AXRole: 'AXButton', AXTitle: 'OK' },
      { id: 'empty', AXRole: 'AXTextField' },
      field('numeric', 'AXTextField', 42),
      field('nul', 'AXTextField', 'before\u0000after'),
    ];
    const record = (value, role, subrole = '') => ({ value, role, subrole, pid: EDITOR, isSecure: false });
    const expected = {
      name: record('Ada Lovelace', 'AXTextField'),
      search: record('query', 'AXTextField', 'AXSearchField'),
      notes: record('line one\nline two', 'AXTextArea'),
      combo: record('Paris', 'AXComboBox'),
      nul: record('before', 'AXTextField'),
      password: null,
      button: null,
      empty: null,
      numeric: null,
    };
    for (const [focus, answer] of Object.entries(expected)) {
      await show({ fields, focus });
      const text = services.readFocusedText(1, 2); // extra arguments are ignored
      assert.deepEqual(text, answer, focus);
      if (text) assert.deepEqual(Object.keys(text), ['value', 'role', 'subrole', 'pid', 'isSecure']);
    }
    await show({ fields });
    assert.equal(services.readFocusedText(), null);
    assert.equal(services.captureFocusedElement(), null);
  });

  it('follows a token across focus changes, trust and foreign externals', async () => {
    const fields = [
      field('name', 'AXTextField', 'Ada', caretAt(3)),
      field('notes', 'AXTextArea', 'hello world', caretAt(5)),
    ];
    await show({ fields, focus: 'name' });
    const token = services.captureFocusedElement();
    assert.equal(typeof token, 'object');
    assert.equal(services.isFocusedElement(token), true);
    assert.deepEqual(services.readCaretTail(token, 10, 10), { selectionLength: 0, before: 'Ada', after: '' });
    assert.equal(services.isFocusedElement(makeExternal()), false);
    assert.equal(services.readCaretTail(makeExternal(), 10, 10), null);

    await show({ fields, focus: 'notes' });
    assert.equal(services.isFocusedElement(token), false);
    assert.equal(services.readCaretTail(token, 10, 10), null);
    const notes = services.captureFocusedElement();
    assert.equal(services.isFocusedElement(notes), true);

    await show({ fields, focus: 'name' });
    assert.equal(services.isFocusedElement(token), true, 'the same element again');

    await show({ fields, focus: 'name', trusted: false });
    assert.equal(services.readFocusedText(), null);
    assert.equal(services.captureFocusedElement(), null);
    assert.equal(services.isFocusedElement(token), false);
    assert.equal(services.readCaretTail(token, 10, 10), null);
  });

  it('cuts the caret tail in UTF-16 units, from ranged reads or the whole value', async () => {
    const digits = '0123456789abcdefghij';
    const noCount = { AXNumberOfCharacters: { error: -25212 } };
    const cases = [
      // [what, field attributes, before, after, expected]
      ['caret 3 units in', caretAt(3), 10, 4, { selectionLength: 0, before: '012', after: '3456' }],
      ['a selection', caretAt(5, 3), 2, 2, { selectionLength: 3, before: '34', after: '89' }],
      ['negative and fractional counts', caretAt(5, 3), -3, 1.9, { selectionLength: 3, before: '', after: '8' }],
      ['at the end', caretAt(20), 3, 10, { selectionLength: 0, before: 'hij', after: '' }],
      ['no character count: whole value', { ...caretAt(5), ...noCount }, 10, 3, { selectionLength: 0, before: '01234', after: '567' }],
      ['ranged reads fail: whole value', { ...caretAt(5), parameterized: { AXStringForRange: { error: -25204 } } }, 2, 2,
        { selectionLength: 0, before: '34', after: '56' }],
      ['whole value shorter than the caret', { ...caretAt(21), ...noCount }, 2, 2, null],
      ['no selected range', {}, 2, 2, null],
      ['negative location', caretAt(-1), 2, 2, null],
    ];
    for (const [what, attributes, before, afterUnits, expected] of cases) {
      await show({ fields: [field('f', 'AXTextField', digits, attributes)], focus: 'f' });
      const token = services.captureFocusedElement();
      assert.deepEqual(services.readCaretTail(token, before, afterUnits), expected, what);
    }

    // A surrogate pair cut by the counts or the caret is not repaired: that text is empty.
    for (const [caret, before, afterUnits, expected] of [
      [2, 10, 10, { before: '', after: '' }],
      [3, 2, 1, { before: '😀', after: 'b' }],
      [3, 1, 1, { before: '', after: 'b' }],
    ]) {
      await show({ fields: [field('f', 'AXTextField', 'a😀b', caretAt(caret))], focus: 'f' });
      const token = services.captureFocusedElement();
      assert.deepEqual(services.readCaretTail(token, before, afterUnits), { selectionLength: 0, ...expected });
    }

    // Without a character count the whole value is used up to 200000 units.
    for (const [units, expected] of [[200000, { selectionLength: 0, before: 'xx', after: 'xx' }], [200001, null]]) {
      await show({ fields: [field('f', 'AXTextArea', 'x'.repeat(units), { ...caretAt(100), ...noCount })], focus: 'f' });
      const token = services.captureFocusedElement();
      assert.deepEqual(services.readCaretTail(token, 2, 2), expected, `${units} units`);
    }
  });

  it('answers the frontmost application', async () => {
    await show({});
    assert.deepEqual(services.frontmostApplication(), { name: `editor-${version}`, bundleId: 'com.example.editor', pid: EDITOR });
    await show({ frontmost: 999 });
    assert.equal(services.frontmostApplication(), null);
  });

  it('posts key chords only when allowed', async () => {
    await show({});
    assert.equal(services.postKeyChord(9, true), true);
    assert.equal(services.postKeyChord(9, 'yes'), true); // a non-boolean command is ignored
    await show({ eventPosting: { allowed: false } });
    assert.equal(services.postKeyChord(9, true), false);
  });

  it('reads and sets the Fn usage type', async () => {
    await show({});
    assert.equal(services.fnUsageType(), 1);
    await show({ settings: { preferences: { 'com.apple.HIToolbox': { AppleFnUsageType: 6 } } } });
    assert.equal(services.fnUsageType(), 6);
    assert.equal(services.setFnUsageType(2), true);
    assert.equal(services.setFnUsageType(-0), true);
  });

  it('starts System Events for the automation check', async () => {
    await show({
      installed: [{ bundleId: 'com.apple.systemevents', pid: 300 }],
      settings: { appleEvents: { 'com.apple.systemevents': -1743 } },
    });
    assert.equal(services.automationStatusForSystemEvents(), 'unknown');
    await until(() => services.automationStatusForSystemEvents('yes') === 'denied', 'System Events to run');
  });

  it('writes the transient pasteboard', async () => {
    await show({});
    assert.equal(services.writeTransientPasteboard('hello'), true);
    assert.equal(services.writeTransientPasteboard('a', '<b>a</b>'), true);
    assert.equal(services.writeTransientPasteboard('a', 5), true);
  });

  it('manages the output devices', async () => {
    const device = (id, properties) => ({ id, properties });
    await show({
      hostBundleId: 'com.orvix.desktop',
      audio: {
        objects: [
          device(1, { 'dOut/glob': { u32: 41 }, 'dev#/glob': { objects: [40, 41] } }),
          device(40, { 'tran/glob': { u32: 'usb ' }, 'slay/outp': { buffers: [2] }, 'mute/outp': { u32: 0 } }),
          device(41, {
            'tran/glob': { u32: 'bltn' }, 'ssrc/outp': { u32: 'hdpn' }, 'slay/outp': { buffers: [2] },
            'mute/outp': { u32: 0, settable: true },
          }),
        ],
        processes: [{ id: 70, bundleId: 'com.orvix.desktop.renderer', runningOutput: true }],
        duck: { 40: -50 },
      },
    });
    assert.equal(services.defaultOutputDeviceId(), 41);
    assert.equal(services.defaultOutputIsHeadphones(), true);
    assert.equal(services.outputMuted(), false);
    assert.equal(services.setOutputMuted(true), 41);
    assert.equal(services.outputMuted(), true);
    assert.equal(services.setOutputMuted(false, 'x'), 41); // not a number: the default device
    assert.equal(services.setOutputMuted(true, 0), false);
    assert.equal(services.setOutputMuted(true, 40), false); // not settable
    assert.equal(services.setOutputMuted(true, 41 + 2 ** 32), 41); // read as an unsigned 32-bit id

    assert.deepEqual(services.duckOtherOutputs(0.2), [41]); // 40 refuses
    assert.deepEqual(services.duckOtherOutputs(5, 9), [41]);
    assert.equal(services.unduckOutputs([]), true);
    assert.equal(services.unduckOutputs([41]), true);
    assert.equal(services.unduckOutputs([41, 'x']), false);
    assert.equal(services.unduckOutputs([0]), false);
    assert.equal(services.unduckOutputs([40]), false);
    assert.equal(services.otherProcessPlayingOutput(), false);

    await show({ audio: {} }); // no audio objects at all
    assert.equal(services.defaultOutputDeviceId(), null);
    assert.equal(services.defaultOutputIsHeadphones(), null);
    assert.equal(services.outputMuted(), null);
    assert.equal(services.setOutputMuted(true), false);
    assert.deepEqual(services.duckOtherOutputs(0.5), []);
    assert.equal(services.otherProcessPlayingOutput(), null);
  });
});
