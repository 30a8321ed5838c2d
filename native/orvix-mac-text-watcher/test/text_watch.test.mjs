// The focused-text watch addon as the host uses it: loaded with require(), with the stand-in
// desktop's file rewritten over time to edit the field, move its caret and move the focus.
// Timing assertions only bound from below or check order: a busy machine only makes things late.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { after, afterEach, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';

// Application 42 in front; `focus` names its focused element. `field` is a text area.
// With `paste`, the application inserts the pasteboard's text on the paste chord.
function desktopDoc({ focus = 'field', value = 'hello', selection = [5, 0], trusted = true, pid = 42, paste = false } = {}) {
  return {
    trusted,
    frontmost: pid,
    applications: [{
      pid,
      paste,
      AXFocusedUIElement: { element: focus },
      windows: [{ AXRole: 'AXWindow', children: [
        { id: 'field', AXRole: 'AXTextArea', AXValue: value, AXSelectedTextRange: { range: selection } },
        { id: 'other', AXRole: 'AXTextField', AXValue: 'elsewhere' },
        { id: 'button', AXRole: 'AXButton' },
        { id: 'secret', AXRole: 'AXTextField', AXSubrole: 'AXSecureTextField', AXValue: 'hunter2' },
        { id: 'search', AXRole: 'AXGroup', AXSubrole: 'AXSearchField', AXValue: 'query' },
      ] }],
    }],
  };
}

const desktop = tempDesktop(desktopDoc());
// Rewrites the desktop and waits until the running process has read it (every 20 ms).
const show = async (doc) => {
  desktop.write(doc);
  await sleep(80);
};
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const watcher = createRequire(import.meta.url)('../index.js');

const handles = [];
// Starts a watch whose events are recorded with their arrival time.
function watch(options = {}) {
  const events = [];
  const handle = watcher.startFocusedTextWatch({
    emit: (kind, data) => events.push({ kind, data, at: performance.now(), json: kind === 'flush' ? JSON.parse(data) : null }),
    ...options,
  });
  if (handle) handles.push(handle);
  const waitFor = async (predicate, limitMs = 10000) => {
    for (const end = performance.now() + limitMs; performance.now() < end; await sleep(10)) {
      if (predicate(events)) return true;
    }
    return false;
  };
  const flushes = (reason) => events.filter((e) => e.json && (!reason || e.json.reason === reason));
  return { handle, events, waitFor, flushes };
}

// The watch thread is set up shortly after the start; give it a moment before the first edit.
const settle = () => sleep(100);

after(() => desktop.remove());

describe('orvix_mac_text_watcher', () => {
  afterEach(async () => {
    while (handles.length) handles.pop().stop();
    await show(desktopDoc());
  });

  it('throws TypeErrors for bad arguments', () => {
    const notObject = { name: 'TypeError', message: 'startFocusedTextWatch requires an options object' };
    const noEmit = { name: 'TypeError', message: 'options.emit must be a function' };
    assert.throws(() => watcher.startFocusedTextWatch(), notObject);
    assert.throws(() => watcher.startFocusedTextWatch(5), notObject);
    assert.throws(() => watcher.startFocusedTextWatch({}), noEmit);
    assert.throws(() => watcher.startFocusedTextWatch({ emit: 'text' }), noEmit);
  });

  it('answers null, and emits nothing, when there is no editable field to watch', async () => {
    const cases = {
      untrusted: desktopDoc({ trusted: false }),
      'nothing in front': { ...desktopDoc(), frontmost: 7 },
      button: desktopDoc({ focus: 'button' }),
      'password field': desktopDoc({ focus: 'secret' }),
    };
    const emitted = [];
    for (const [name, doc] of Object.entries(cases)) {
      await show(doc);
      assert.equal(watcher.isAccessibilityTrusted(), doc.trusted, name);
      assert.equal(watcher.startFocusedTextWatch({ emit: (...args) => emitted.push(args), deadlineMs: 0 }), null, name);
    }
    await sleep(100);
    assert.deepEqual(emitted, []);
  });

  it('watches a search field of any role: baseline, handle, stop twice, nothing after stop', async () => {
    await show(desktopDoc({ focus: 'search' }));
    const w = watch({ idleMs: 20, deadlineMs: 300 });
    assert.deepEqual(Object.keys(w.handle), ['_native', 'stop', 'baseline']);
    assert.equal(w.handle.baseline, 'query');
    // A receiver without our external does nothing.
    for (const receiver of [undefined, {}, { _native: 5 }, { _native: w.handle.stop }]) {
      w.handle.stop.call(receiver);
    }
    w.handle.stop();
    w.handle.stop();
    await sleep(600);
    assert.deepEqual(w.events, []);
  });

  it('flushes after a pause in editing, not while edits go on, and again after the next pause', async () => {
    const idleMs = 500; // ten edit intervals: a stall that long would be needed to break this
    const w = watch({ idleMs });
    await settle();
    let lastWrite = 0;
    for (let i = 1; i <= 20; i++) {
      desktop.write(desktopDoc({ value: `draft ${i}` }));
      lastWrite = performance.now();
      await sleep(50);
    }
    assert.ok(await w.waitFor(() => w.flushes('idle').length >= 1));
    const [first] = w.flushes('idle');
    assert.deepEqual(first.json, { reason: 'idle', text: 'draft 20' });
    assert.ok(first.at >= lastWrite, 'no idle flush while edits continue');

    desktop.write(desktopDoc({ value: 'final' }));
    assert.ok(await w.waitFor(() => w.flushes('idle').length === 2));
    assert.deepEqual(w.flushes().map((e) => e.json), [first.json, { reason: 'idle', text: 'final' }]);
  });

  it('sees the text the services addon pastes: the addons of one process share its desktop', async () => {
    const services = createRequire(import.meta.url)('../../orvix-mac-services/index.js');
    await show(desktopDoc({ paste: true }));
    const w = watch({ idleMs: 300 });
    assert.equal(w.handle.baseline, 'hello');
    await settle();
    assert.equal(services.writeTransientPasteboard(' world'), true);
    assert.equal(services.postKeyChord(9, true), true);
    assert.deepEqual(services.readFocusedText()?.value, 'hello world');
    assert.ok(await w.waitFor(() => w.flushes('idle').length === 1));
    assert.deepEqual(w.flushes()[0].json, { reason: 'idle', text: 'hello world' });
  });

  it('restarts the pause on a selection change', async () => {
    const idleMs = 600;
    const w = watch({ idleMs });
    await settle();
    desktop.write(desktopDoc({ value: 'caret' }));
    await sleep(200);
    const selectionWritten = performance.now();
    desktop.write(desktopDoc({ value: 'caret', selection: [0, 0] }));
    assert.ok(await w.waitFor(() => w.flushes('idle').length >= 1));
    const [flush] = w.flushes('idle');
    assert.deepEqual(flush.json, { reason: 'idle', text: 'caret' });
    assert.ok(flush.at - selectionWritten >= idleMs - 5, `idle flush ${flush.at - selectionWritten} ms after the caret moved`);
  });

  it('flushes once on blur and nothing after it, not even the deadline', async () => {
    const deadlineMs = 1500;
    const w = watch({ idleMs: 50, deadlineMs });
    const started = performance.now();
    await settle();
    desktop.write(desktopDoc({ value: 'typed', focus: 'other' }));
    assert.ok(await w.waitFor(() => w.flushes('blur').length === 1));
    desktop.write(desktopDoc({ value: 'typed more', focus: 'field' }));
    await sleep(Math.max(0, started + deadlineMs + 500 - performance.now()));
    assert.deepEqual(w.events.map((e) => e.json), [{ reason: 'blur', text: 'typed' }]);
  });

  it('can be stopped from inside emit', async () => {
    const events = [];
    const handle = watcher.startFocusedTextWatch({
      emit: (kind, data) => {
        events.push(data);
        handle.stop();
      },
      idleMs: 20,
    });
    handles.push(handle);
    await settle();
    await show(desktopDoc({ value: 'first' }));
    for (let i = 0; i < 50 && events.length === 0; i++) await sleep(20);
    await show(desktopDoc({ value: 'second' }));
    await sleep(100);
    assert.deepEqual(events, ['{"reason":"idle","text":"first"}']);
  });

  it('flushes the unchanged text at the deadline, escaped byte by byte', async () => {
    const text = 'say "hi"\\\there\u0007 café';
    await show(desktopDoc({ value: text }));
    const w = watch({ deadlineMs: 200 });
    assert.equal(w.handle.baseline, text);
    assert.ok(await w.waitFor(() => w.events.length === 1));
    assert.equal(w.events[0].kind, 'flush');
    assert.equal(w.events[0].data, '{"reason":"deadline","text":"say \\"hi\\"\\\\\\there\\u0007 café"}');
    assert.equal(w.events[0].json.text, text);
    await sleep(200);
    assert.equal(w.events.length, 1);
  });

  it('reports a failed observer once and still flushes at the deadline', async () => {
    // A field of process 0: no application element, and no observer for it.
    await show(desktopDoc({ pid: 0 }));
    const w = watch({ idleMs: 20, deadlineMs: 400 });
    await settle();
    desktop.write(desktopDoc({ pid: 0, value: 'unseen edit', focus: 'other' }));
    assert.ok(await w.waitFor(() => w.flushes().length === 1));
    await sleep(100);
    assert.deepEqual(w.events.map(({ kind, data }) => ({ kind, data })), [
      { kind: 'error', data: 'AXObserverCreate failed' },
      // Focus moved too, but only the field's own value counts.
      { kind: 'flush', data: '{"reason":"deadline","text":"unseen edit"}' },
    ]);
  });
});

describe('orvix_mac_text_watcher in a host process of its own', () => {
  const host = fileURLToPath(new URL('../fixtures/host.mjs', import.meta.url));
  const run = (mode, nodeArgs = []) => {
    const result = spawnSync(process.execPath, [...nodeArgs, host, mode], {
      env: { ...process.env, ORVIX_SIM_DESKTOP: desktop.path },
      encoding: 'utf8',
      timeout: 30000, // the watches' deadline is 60 s: exiting before this proves they let go
    });
    assert.equal(result.signal, null, `${mode}: ${result.stderr}`);
    assert.equal(result.status, 0, `${mode}: ${result.stderr}`);
    return result.stdout.trim().split('\n').map((line) => JSON.parse(line));
  };

  it('ends on its own after the deadline flush of a handle never stopped', () => {
    assert.deepEqual(run('unstopped'), [
      { started: true },
      { kind: 'flush', data: '{"reason":"deadline","text":"hello"}' },
    ]);
  });

  it('ends at once after stop()', () => {
    assert.deepEqual(run('stopped'), [{ stopped: true }]);
  });

  it('stops the watch of a collected handle, and then ends', () => {
    assert.deepEqual(run('collected', ['--expose-gc']), [{ collected: true }]);
  });

  it('raises an exception thrown by emit as an uncaught exception', () => {
    assert.deepEqual(run('throwing'), [
      { started: true },
      { kind: 'flush', data: '{"reason":"deadline","text":"hello"}' },
      { uncaught: 'host bug on flush' },
    ]);
  });
});
