// The host's keyboard watcher on a real (private) X server: the host starts the watcher with a
// push-to-talk hot key (Ctrl+Space) and Escape gated on its session flag; the user types into an
// application window, holds the hot key, cancels with Escape. Prints what the host receives and
// what the application window receives.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

import { binPath, sleep } from '../../../scripts/lib/process.mjs';
import { startDisplays } from '../../../scripts/lib/xdisplays.mjs';

// X keycodes of the display's keyboard, for the window's lines.
const keyNames = { 9: 'Escape', 37: 'Control_L', 38: 'a', 43: 'h', 31: 'i', 65: 'space', 52: 'z' };

export async function keyboardScene() {
  console.log('\n=== Keyboard watcher on a real X server (private Xvfb + Xephyr keyboard)');
  const x = await startDisplays();
  let window;
  let watcher;
  try {
    process.env.DISPLAY = x.inner;
    process.env.XAUTHORITY = x.env.XAUTHORITY;
    delete process.env.ORVIX_SIM_DESKTOP;
    watcher = createRequire(import.meta.url)('../index.js');

    window = spawn(binPath('orvix_x11_test_window'), [], { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
    const windowLines = [];
    let buffer = '';
    window.stdout.setEncoding('utf8').on('data', (chunk) => {
      buffer += chunk;
      const lines = buffer.split('\n');
      buffer = lines.pop();
      windowLines.push(...lines);
    });
    while (!windowLines.includes('ready')) await sleep(10);
    windowLines.length = 0;

    const config = { gatedSwallow: [{ key: 'Space', modifiers: ['Ctrl'] }], conditionalEscape: true };
    console.log(`[host] start(${JSON.stringify(config)})`);
    const received = [];
    await watcher.start(config, (events) => {
      for (const e of events) received.push(`${e.key} ${e.edge}`);
      console.log(`[host] emit: ${events.map((e) => `${e.key} ${e.edge}`).join(', ')}`);
    });
    console.log('[host] start resolved: the keyboard hook is installed');

    const settle = async () => {
      await x.pressOnInner('z'); // a marker key, then wait until both sides have seen it
      while (!windowLines.includes('release 52') || received.at(-1) !== 'Z up') await sleep(10);
      await sleep(20);
    };
    const showWindow = () => {
      const keys = windowLines.filter((l) => l.startsWith('press ') && l !== 'press 52')
        .map((l) => keyNames[l.split(' ')[1]] ?? l.split(' ')[1]);
      console.log(`[window] received key presses: ${keys.length ? keys.join(' ') : '(none)'}`);
      windowLines.length = 0;
    };

    console.log('[scene] the user types "hi" into the application window');
    await x.pressOnInner('h', 'i');
    await settle();
    showWindow();

    console.log('[scene] the user holds Ctrl+Space (the push-to-talk hot key), then lets go');
    await x.downOnInner('ctrl');
    await x.downOnInner('space');
    await sleep(300);
    await x.upOnInner('space');
    await x.upOnInner('ctrl');
    await settle();
    showWindow();

    console.log('[scene] Space alone is an ordinary key again');
    await x.pressOnInner('space');
    await settle();
    showWindow();

    console.log('[host] setSessionActive(true); the user presses Escape to cancel');
    watcher.setSessionActive(true);
    await x.pressOnInner('Escape');
    await settle();
    showWindow();

    const stopping = watcher.stop();
    await stopping;
    console.log('[host] stop resolved: the hook is removed');
    const swallowedOk = received.includes('Space down') && received.includes('Escape down');
    console.log(swallowedOk ? '[scene] done' : '[scene] FAILED: edges missing');
    return swallowedOk;
  } catch (error) {
    console.log(`[scene] FAILED: ${error.message}`);
    return false;
  } finally {
    await watcher?.stop();
    window?.stdin.end();
    await x.stop();
  }
}
