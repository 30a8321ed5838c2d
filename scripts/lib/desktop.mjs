// A private desktop (scripts/desktop.sh: Xvfb, a D-Bus session, the accessibility bus with
// accessibility on, openbox) and real applications on it, for node tests and the demo.
//
//   const desktop = await startDesktop();              // desktop.env: DISPLAY, XAUTHORITY, bus
//   const browser = await startChromium(desktop.env, 'file:///…/page.html');
//   const slack = await startChromium(desktop.env, url, { app: true, executableName: 'slack' });
//   const apps = await accessibilityTree(desktop.env); // [{name, pid, children: [...]}, ...]
//   await browser.stop(); await desktop.stop();
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, copyFile, link, mkdtemp, readdir, readFile, rm, statfs, symlink } from 'node:fs/promises';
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

// Waits until `check()` (a function or an async one) answers something truthy (polling), and
// returns it. A check that throws counts as not yet.
export async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await Promise.resolve()
      .then(check)
      .catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Debian's Chromium: the launcher script and the folder of the browser it runs.
export const chromiumLauncher = '/usr/bin/chromium';
export const chromiumDir = '/usr/lib/chromium';

// A copy of Debian's Chromium whose executable file is named `name`, in a new temporary folder:
// every entry of the browser's folder is linked into it, except the browser itself, which is
// hard-linked (or copied, when the folders are on different file systems) under the new name. A
// process started from it has /proc/<pid>/exe ending in `name`, so it passes for the application
// of that name (a meeting application built on Chromium); Chromium finds its resources beside
// its executable. Returns the folder.
async function renamedChromium(name) {
  const dir = await mkdtemp(join(tmpdir(), 'orvix-chromium-bin-'));
  try {
    for (const entry of await readdir(chromiumDir)) {
      if (entry !== 'chromium') await symlink(join(chromiumDir, entry), join(dir, entry));
    }
    const target = join(dir, name);
    try {
      await link(join(chromiumDir, 'chromium'), target);
    } catch {
      await copyFile(join(chromiumDir, 'chromium'), target);
      await chmod(target, 0o755);
    }
    return dir;
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}

// The flags Debian's launcher adds that matter here: no background requests (the launcher's
// default without remote extensions) and, when /dev/shm is smaller than 3.8 GB, shared memory in
// the temporary folder instead.
async function launcherFlags() {
  const flags = ['--disable-background-networking', '--disable-pings', '--media-router=0'];
  const shm = await statfs('/dev/shm').catch(() => null);
  if (!shm || shm.bavail * shm.bsize < 3.8 * 1024 ** 3) flags.push('--disable-dev-shm-usage');
  return flags;
}

// Starts Debian's Chromium on the desktop with a private profile, its page content exposed to
// accessibility from the start. `app: true` opens the address as an application window (titled
// with the page title alone). `executableName` runs a copy of the browser whose executable is
// named so (see renamedChromium), directly rather than through the launcher script, which would
// run the original; stop() removes the copy. `urls` opens more tabs after `url`. Throws when
// Chromium is not installed.
export async function startChromium(env, url, { app = false, args = [], executableName, urls = [] } = {}) {
  if (!existsSync(join(chromiumDir, 'chromium')) || !existsSync(chromiumLauncher))
    throw new Error(`Chromium is not installed (${chromiumLauncher}, ${chromiumDir}/chromium)`);
  const binDir = executableName ? await renamedChromium(executableName) : null;
  const profile = await mkdtemp(join(tmpdir(), 'orvix-chromium-'));
  const flags = [
    ...(binDir ? await launcherFlags() : []),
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
    ...urls,
  ];
  const child = spawn(binDir ? join(binDir, executableName) : chromiumLauncher, flags, {
    env: {
      ...withoutPreload(env),
      ACCESSIBILITY_ENABLED: '1',
      // What the launcher sets; the desktop file's name also gives the windows' WM_CLASS.
      ...(binDir ? { CHROME_WRAPPER: join(binDir, executableName), CHROME_DESKTOP: `${executableName}.desktop` } : {}),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 65536) stderr += d;
  });
  const exited = new Promise((r) => child.once('exit', r));
  child.once('error', () => {});
  return {
    child,
    pid: child.pid,
    stderr: () => stderr,
    // Whether the browser process is still running.
    running: () => child.exitCode === null && child.signalCode === null,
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
      if (binDir) await rm(binDir, { recursive: true, force: true });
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

// The GTK test window (platform/test/gtk_test_window.py) on the desktop, with GTK's accessibility
// bridge loaded; `args` as that script takes them (e.g. ['--editor', '--text', 'Dear Ana,']).
// Resolves once the window is shown; stop() closes it.
export const gtkTestWindow = resolve(here, '../../platform/test/gtk_test_window.py');
export async function startGtkWindow(env, args = []) {
  const child = spawn('/usr/bin/python3', [gtkTestWindow, ...args], {
    env: { ...withoutPreload(env), GTK_MODULES: 'gail:atk-bridge' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  child.stdin.on('error', () => {});
  const exited = new Promise((r) => child.once('exit', r));
  await new Promise((ok, fail) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      if (out.includes('ready')) ok();
    });
    exited.then(() => fail(new Error('the GTK window did not start')));
  });
  return {
    child,
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

// Makes the window of process `pid` the active one (xdotool) and waits until it is.
export async function activateWindowOf(env, pid) {
  const clean = withoutPreload(env);
  await waitFor(`a window of ${pid} active`, async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: clean }).catch(
      () => ({ stdout: '' }),
    );
    const windows = stdout.trim().split('\n').filter(Boolean);
    if (!windows.length) return false;
    await run('xdotool', ['windowactivate', '--sync', windows[windows.length - 1]], { env: clean }).catch(() => {});
    return (await activeWindowPid(env)) === pid;
  }, 10000);
}

// Keys typed or pressed on the desktop through XTest (xdotool): type('Dear Ana,'),
// key('ctrl+a'), in the window that has the focus.
export async function typeText(env, text) {
  await run('xdotool', ['type', '--delay', '20', '--', text], { env: withoutPreload(env) });
}
export async function pressKeys(env, ...keys) {
  await run('xdotool', ['key', '--delay', '20', ...keys], { env: withoutPreload(env) });
}
