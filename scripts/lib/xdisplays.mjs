// Private X displays (scripts/x-displays.sh) for node tests and the demo.
//
//   const x = await startDisplays();      // Xvfb (x.outer) with an Xephyr (x.inner) inside
//   spawn(program, { env: x.env });        // x.env: DISPLAY=inner and its XAUTHORITY
//   await x.pressOnInner('a', 'space', 105); // typed into the inner display by its keyboard
//   await x.postOnInner('b');              // posted on the inner display through XTest
//   await x.stop();                        // in after() / t.after()
//
// Keys are xdotool key names ("a", "Shift_L", "space") or X keycodes as numbers of two or more
// digits. Right-hand modifiers must be given by keycode (105 Right Ctrl, 62 Right Shift, 108 Right
// Alt, 134 Right Super): xdotool asked for them by name presses the left one too.
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { withoutPreload } from './process.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const displaysScript = resolve(here, '../x-displays.sh');

// Starts both displays in a new temporary folder. stop() ends them and removes the folder; they
// also end by themselves once the owner process (this one by default) has gone.
export async function startDisplays({ owner = process.pid } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'orvix-x-'));
  let out;
  try {
    ({ stdout: out } = await run('bash', [displaysScript, 'start', dir, String(owner)], {
      env: withoutPreload(process.env),
    }));
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(`could not start the private X displays: ${err.stderr || err.message}`);
  }
  const vars = Object.fromEntries(
    out
      .split('\n')
      .filter((line) => line.includes('='))
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  const outer = vars.OUTER_DISPLAY;
  const inner = vars.INNER_DISPLAY;
  const base = { ...withoutPreload(process.env), XAUTHORITY: vars.XAUTHORITY };
  const outerEnv = { ...base, DISPLAY: outer };
  const env = { ...base, DISPLAY: inner };
  const xdotool = (displayEnv, args) => run('xdotool', args.map(String), { env: displayEnv });
  let stopped = false;
  return {
    dir,
    outer,
    inner,
    env,
    outerEnv,
    outerPid: Number(vars.OUTER_PID),
    innerPid: Number(vars.INNER_PID),
    // Press and release each key in turn, as the inner display's keyboard.
    pressOnInner: (...keys) => xdotool(outerEnv, ['key', ...keys]),
    downOnInner: (...keys) => xdotool(outerEnv, ['keydown', ...keys]),
    upOnInner: (...keys) => xdotool(outerEnv, ['keyup', ...keys]),
    // Press and release each key in turn through XTest on the inner display.
    postOnInner: (...keys) => xdotool(env, ['key', ...keys]),
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [displaysScript, 'stop', dir]).catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}
