// A private desktop (scripts/desktop.sh: Xvfb, a D-Bus session, the accessibility bus with
// accessibility on, openbox) and real applications on it, for node tests and the demo.
//
//   const desktop = await startDesktop();              // desktop.env: DISPLAY, XAUTHORITY, bus
//   const browser = await startChromium(desktop.env, 'file:///…/page.html');
//   const apps = await accessibilityTree(desktop.env); // [{name, pid, children: [...]}, ...]
//   await browser.stop(); await desktop.stop();
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { withoutPreload } from './process.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const desktopScript = resolve(here, '../desktop.sh');
const treeScript = resolve(here, 'atspi_tree.py');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a private desktop in a new temporary folder. stop() ends it and removes the folder; it
// also ends by itself once the owner process (this one by default) has gone.
export async function startDesktop({ owner = process.pid } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'orvix-desktop-'));
  try {
    await run('bash', [desktopScript, 'start', dir, String(owner)], {
      env: withoutPreload(process.env),
    });
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(`could not start the private desktop: ${err.stderr || err.message}`);
  }
  const vars = Object.fromEntries(
    (await readFile(join(dir, 'env'), 'utf8'))
      .trim()
      .split('\n')
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  const env = { ...withoutPreload(process.env), ...vars };
  delete env.WAYLAND_DISPLAY;
  let stopped = false;
  return {
    dir,
    env,
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [desktopScript, 'stop', dir]).catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The registry's applications and their trees (scripts/lib/atspi_tree.py).
export async function accessibilityTree(env, maxDepth = 40) {
  const { stdout } = await run('/usr/bin/python3', [treeScript, String(maxDepth)], {
    env: withoutPreload(env),
    maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(stdout);
}

// Every node of `tree` (one node or a list) for which `match(node)` holds, depth first.
export function findNodes(tree, match, out = []) {
  for (const n of Array.isArray(tree) ? tree : [tree]) {
    if (match(n)) out.push(n);
    if (n.children) findNodes(n.children, match, out);
  }
  return out;
}

// Waits until `check()` answers something truthy (polling), and returns it.
export async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Starts Debian's Chromium on the desktop with a private profile, its page content exposed to
// accessibility from the start. `app: true` opens the address as an application window (titled
// with the page title alone).
export async function startChromium(env, url, { app = false, args = [] } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'orvix-chromium-'));
  const flags = [
    `--user-data-dir=${profile}`,
    '--force-renderer-accessibility',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-gpu',
    '--password-store=basic',
    '--disable-features=Translate',
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ...args,
    app ? `--app=${url}` : url,
  ];
  const child = spawn('chromium', flags, {
    env: { ...withoutPreload(env), ACCESSIBILITY_ENABLED: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 65536) stderr += d;
  });
  const exited = new Promise((r) => child.once('exit', r));
  return {
    child,
    pid: child.pid,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // Chromium's helper processes are in its process group.
        try {
          process.kill(-child.pid, 'SIGTERM');
        } catch {}
        const timer = setTimeout(() => {
          try {
            process.kill(-child.pid, 'SIGKILL');
          } catch {}
        }, 5000);
        await exited;
        clearTimeout(timer);
      }
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The active window's _NET_WM_PID (xprop), or null.
export async function activeWindowPid(env) {
  const xprop = (args) => run('xprop', args, { env: withoutPreload(env) }).then((r) => r.stdout);
  const active = /window id # (0x[0-9a-f]+)/.exec(await xprop(['-root', '_NET_ACTIVE_WINDOW']));
  if (!active || active[1] === '0x0') return null;
  const pid = /= (\d+)/.exec(await xprop(['-id', active[1], '_NET_WM_PID']));
  return pid ? Number(pid[1]) : null;
}
