// The keyboard watcher addon on a real X server: a private Xvfb with an Xephyr inside, whose
// keyboard types into the inner display the way a hardware keyboard does. A test window on the
// inner display shows which keys an application still receives.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { binPath } from '../../../scripts/lib/process.mjs';
import { startDisplays } from '../../../scripts/lib/xdisplays.mjs';

delete process.env.ORVIX_SIM_DESKTOP;
const watcher = createRequire(import.meta.url)('../index.js');

// X keycodes of the inner display's keyboard.
const X = { a: 38, b: 56, space: 65, ctrl: 37, ctrlRight: 105 };

async function until(predicate, what, ms = 5000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(10)) if (predicate()) return;
  assert.fail(`timed out waiting for ${what}`);
}

describe('orvix-input-watcher on X11', () => {
  let x;
  let window;
  let received; // "press 65" lines the test window printed
  const events = [];

  before(async () => {
    x = await startDisplays();
    process.env.DISPLAY = x.inner;
    process.env.XAUTHORITY = x.env.XAUTHORITY;
    window = spawn(binPath('orvix_x11_test_window'), [], { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
    received = [];
    let buffer = '';
    window.stdout.setEncoding('utf8').on('data', (chunk) => {
      buffer += chunk;
      const lines = buffer.split('\n');
      buffer = lines.pop();
      received.push(...lines);
    });
    await until(() => received.includes('ready'), 'the test window');
  });
  afterEach(async () => {
    await watcher.stop();
    events.length = 0;
  });
  after(async () => {
    window?.stdin.end();
    await x?.stop();
  });

  const start = (config) => watcher.start(config, (batch) => events.push(...batch.map((e) => `${e.key} ${e.edge}`)));
  // Types on the inner keyboard ("a": press and release; "+ctrl" / "-ctrl": down / up alone), then
  // a marker key that is never swallowed, and waits until both the window and the watcher have
  // seen the marker, so everything typed before it has been delivered or swallowed.
  async function type(...steps) {
    const from = received.length;
    for (const step of steps) {
      if (step.startsWith('+')) await x.downOnInner(step.slice(1));
      else if (step.startsWith('-')) await x.upOnInner(step.slice(1));
      else await x.pressOnInner(step);
    }
    await x.pressOnInner('z');
    await until(() => received.slice(from).includes('release 52'), 'the marker key');
    await until(() => events.at(-1) === 'Z up', 'the marker edge');
    const got = received.slice(from, -2);
    events.splice(events.length - 2, 2);
    return got;
  }

  it('reports edges of keyboard keys, left and right modifiers apart, and ignores XTest keys', async () => {
    await start({});
    await type('a', String(X.ctrlRight), '+ctrl', 'space', '-ctrl');
    assert.deepEqual(events, [
      'A down', 'A up', 'CtrlRight down', 'CtrlRight up', 'Ctrl down', 'Space down', 'Space up', 'Ctrl up',
    ]);
    events.length = 0;
    const from = received.length;
    await x.postOnInner('b');
    await until(() => received.slice(from).includes('release 56'), 'the posted key');
    await type();
    assert.deepEqual(events, []); // posted through XTest: delivered to the window, no edge
  });

  it('swallows a configured key: the focused window never sees it, other keys pass', async () => {
    await start({ alwaysSwallow: ['Space'], gatedSwallow: [{ key: 'B', modifiers: ['Ctrl'] }] });
    const got = await type('space', 'a', 'b', '+ctrl', 'b', '-ctrl');
    assert.deepEqual(got, [
      `press ${X.a}`, `release ${X.a}`, `press ${X.b}`, `release ${X.b}`, `press ${X.ctrl}`, `release ${X.ctrl}`,
    ]);
    assert.deepEqual(events, [
      'Space down', 'Space up', 'A down', 'A up', 'B down', 'B up', 'Ctrl down', 'B down', 'B up', 'Ctrl up',
    ]);

    // A new configuration takes effect at once: Space reaches the window, A no longer does.
    watcher.updateConfig({ alwaysSwallow: ['A'] });
    events.length = 0;
    assert.deepEqual(await type('space', 'a'), [`press ${X.space}`, `release ${X.space}`]);
    assert.deepEqual(events, ['Space down', 'Space up', 'A down', 'A up']);
  });

  it('swallows Escape only while the session is active', async () => {
    await start({ conditionalEscape: true });
    assert.deepEqual(await type('Escape'), ['press 9', 'release 9']);
    watcher.setSessionActive(true);
    assert.deepEqual(await type('Escape'), []);
  });

  it('rejects the start without a display', async () => {
    const display = process.env.DISPLAY;
    delete process.env.DISPLAY;
    try {
      await assert.rejects(start({}), { message: 'no X display: DISPLAY is not set' });
    } finally {
      process.env.DISPLAY = display;
    }
  });
});
