// The keyboard watcher addon as the host uses it: loaded with require(), driven through its five
// functions, with key events coming from the stand-in keyboard.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { KeyCode as codes, connect, flagsChanged, keyDown, keyUp } from '../../../platform/sim/js/keyboard.mjs';

const desktop = tempDesktop({});
const socketPath = `${desktop.dir}/keys.sock`;
const setTap = (tap, extra = {}) => desktop.write({ keyboard: { tap, socket: socketPath, ...extra } });
setTap('ok');
process.env.ORVIX_SIM_DESKTOP = desktop.path;
const watcher = createRequire(import.meta.url)('../index.js');

const SYNTHETIC_TAG = 0x4f52564958;

// Blocks the JavaScript thread, so that the hook fills the ring before anything drains it.
// The answers of the stand-in keyboard without their sequence numbers.
const outcomes = (answers) => answers.map(({ verdict, delivered }) => ({ verdict, delivered }));
const blockFor = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// One connection to the stand-in keyboard for the whole file (it serves one client at a time).
let channel;
const keyboardChannel = async () => (channel ??= await connect(socketPath));

// Starts the watcher with a recorder as its emit callback.
async function started(config) {
  const batches = [];
  await watcher.start(config, (events) => batches.push(events));
  const keyboard = await keyboardChannel();
  const events = () => batches.flat().map((e) => `${e.key} ${e.edge}`);
  const waitEvents = async (n) => {
    for (let i = 0; i < 200 && events().length < n; i++) await sleep(10);
    return events();
  };
  return { batches, keyboard, events, waitEvents };
}

describe('orvix-input-watcher', () => {
  before(() => setTap('ok'));
  afterEach(async () => {
    await watcher.stop();
    setTap('ok');
  });
  after(async () => {
    await channel?.close();
    desktop.remove();
  });

  it('refuses a start without an emit function, and a second watcher', async () => {
    const message = 'start(config, emit) requires an emit function';
    for (const args of [[], [{}], [{}, 5], [{}, 'fn']]) {
      assert.throws(() => watcher.start(...args), { name: 'TypeError', message });
    }
    const w = await started({ alwaysSwallow: ['Space'] });
    assert.throws(() => watcher.start({}, () => {}), { name: 'Error', message: 'keyboard watcher already started' });
    // The first one still runs.
    assert.deepEqual(outcomes(await w.keyboard.send([keyDown(codes.Space)])), [{ verdict: 'swallow', delivered: true }]);
    assert.deepEqual(await w.waitEvents(1), ['Space down']);
  });

  it('delivers edges in order: repeats dropped, modifiers per side, synthetic keys and Caps Lock silent', async () => {
    const w = await started({});
    const answers = await w.keyboard.send([
      keyDown(codes.A),
      keyDown(codes.A),
      keyDown(codes.A, { sourceUserData: SYNTHETIC_TAG }),
      keyDown(codes.Z, { sourcePid: 4321 }),
      flagsChanged(codes.Shift, { flags: 0x2 }),
      flagsChanged(codes.ShiftRight, { flags: 0x6 }),
      flagsChanged(codes.Shift, { flags: 0x4 }),
      flagsChanged(codes.CapsLock, { flags: 0x10000 }),
      keyUp(codes.A),
      flagsChanged(codes.ShiftRight, { flags: 0 }),
    ]);
    assert.ok(answers.every((a) => a.verdict === 'pass' && a.delivered));
    assert.deepEqual(await w.waitEvents(6), [
      'A down', 'Shift down', 'ShiftRight down', 'Shift up', 'A up', 'ShiftRight up',
    ]);
    const all = w.batches.flat();
    assert.deepEqual(Object.keys(all[0]), ['key', 'edge', 'timestampMs']);
    assert.ok(all.every((e, i) => Number.isInteger(e.timestampMs) && (i === 0 || e.timestampMs >= all[i - 1].timestampMs)));
  });

  it('swallows by configuration: updates, session flag, unknown names, reset of held keys', async () => {
    const w = await started({ alwaysSwallow: ['Space', 'escape', 'F1 '], conditionalEscape: true });
    const verdicts = async (...events) => (await w.keyboard.send(events)).map((a) => a.verdict);
    assert.deepEqual(await verdicts(keyDown(codes.Space), keyUp(codes.Space)), ['swallow', 'swallow']);
    assert.deepEqual(await verdicts(keyDown(codes.Escape), keyUp(codes.Escape), keyDown(codes.F1), keyUp(codes.F1)),
      ['pass', 'pass', 'pass', 'pass']);
    watcher.setSessionActive('yes'); // ignored
    assert.deepEqual(await verdicts(keyDown(codes.Escape), keyUp(codes.Escape)), ['pass', 'pass']);
    watcher.setSessionActive(true);
    assert.deepEqual(await verdicts(keyDown(codes.Escape), keyUp(codes.Escape)), ['swallow', 'swallow']);

    watcher.updateConfig(); // no argument: ignored
    assert.deepEqual(await verdicts(keyDown(codes.Space), keyUp(codes.Space)), ['swallow', 'swallow']);
    watcher.updateConfig(undefined); // empties the configuration
    assert.deepEqual(await verdicts(keyDown(codes.Space), keyUp(codes.Space), keyDown(codes.Escape), keyUp(codes.Escape)),
      ['pass', 'pass', 'pass', 'pass']);

    // A held key is decided again at its next repeat once held keys are reset.
    watcher.updateConfig({ gatedSwallow: [{ key: 'A', modifiers: ['Ctrl'] }] });
    assert.deepEqual(await verdicts(flagsChanged(codes.Ctrl, { flags: 0x1 }), keyDown(codes.A), flagsChanged(codes.Ctrl, { flags: 0 })), ['pass', 'swallow', 'pass']);
    watcher.updateConfig({});
    assert.deepEqual(await verdicts(keyDown(codes.A)), ['swallow']);
    watcher.resetHeldKeys();
    assert.deepEqual(await verdicts(keyDown(codes.A), keyUp(codes.A)), ['pass', 'pass']);
    const events = await w.waitEvents(21);
    assert.equal(events.length, 21);
    assert.deepEqual(events.slice(-5), ['Ctrl down', 'A down', 'Ctrl up', 'A down', 'A up']);
  });

  it('keeps 1023 pending events and reports the rest as one overflow', async () => {
    const w = await started({});
    const burst = [];
    for (let i = 0; i < 1100; i++) burst.push(i % 2 === 0 ? keyDown(codes.A) : keyUp(codes.A));
    const answered = w.keyboard.send(burst);
    blockFor(1500); // the JavaScript thread drains nothing meanwhile
    assert.equal((await answered).length, 1100);
    const events = await w.waitEvents(1024);
    assert.equal(w.batches[0].length, 1024);
    assert.deepEqual(events.slice(0, 1023), burst.slice(0, 1023).map((e) => (e.type === 'keyDown' ? 'A down' : 'A up')));
    assert.equal(events[1023], 'Unknown overflow');
    // Held keys were reset with the overflow: the next press is a fresh edge.
    await w.keyboard.send([keyDown(codes.A)]);
    assert.equal((await w.waitEvents(1025))[1024], 'A down');
  });

  it('emits nothing after stop(), even for events already in the ring', async () => {
    const w = await started({});
    const answered = w.keyboard.send([keyDown(codes.A), keyUp(codes.A)]);
    blockFor(300);
    const stopped = watcher.stop();
    assert.equal((await answered).length, 2);
    await stopped;
    await sleep(100);
    assert.deepEqual(w.events(), []);
  });

  it('stop() resolves at once when idle, and stop() then start() in one tick works', async () => {
    await watcher.stop();
    await started({});
    const stopping = watcher.stop();
    const w2 = await started({ alwaysSwallow: ['Z'] });
    await stopping;
    assert.deepEqual(outcomes(await w2.keyboard.send([keyDown(codes.Z)])), [{ verdict: 'swallow', delivered: true }]);
    assert.deepEqual(await w2.waitEvents(1), ['Z down']);
  });

  it('rejects the start promise when the hook cannot be installed, then starts again', async () => {
    const cases = [
      ['denied', 'Accessibility permission is required for the Orvix keyboard service'],
      ['noRunLoopSource', 'failed to create macOS keyboard run-loop source'],
    ];
    for (const [tap, message] of cases) {
      setTap(tap);
      await assert.rejects(watcher.start({}, () => {}), { name: 'Error', message });
    }
    setTap('ok');
    const w = await started({});
  });

  it('keeps delivering after the emit callback throws', async () => {
    // In a process of its own: the exception goes to the host's uncaughtException handler.
    const own = tempDesktop({});
    const socket = `${own.dir}/keys.sock`;
    own.write({ keyboard: { tap: 'ok', socket } });
    try {
      const child = spawnSync(process.execPath, [new URL('../fixtures/throwing-emit.mjs', import.meta.url).pathname, socket], {
        env: { ...process.env, ORVIX_SIM_DESKTOP: own.path },
        encoding: 'utf8',
        timeout: 20000,
      });
      assert.equal(child.status, 0, child.stderr);
      assert.deepEqual(JSON.parse(child.stdout), { seen: ['A down', 'A up'], errors: ['host bug'] });
    } finally {
      own.remove();
    }
  });

  it('reports a withdrawn permission once and stays registered until stop()', async () => {
    const w = await started({});
    const answers = await w.keyboard.send([{ type: 'tapDisabledByUserInput' }, keyDown(codes.A)]);
    assert.equal(answers[1].delivered, false);
    assert.deepEqual(await w.waitEvents(1), ['Unknown permission-lost']);
    assert.throws(() => watcher.start({}, () => {}), { message: 'keyboard watcher already started' });
  });
});
