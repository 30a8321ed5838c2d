// Runs one of our executables as the host does: a child process whose standard output (and
// standard error) are read line by line, with standard input open for commands.
import { spawn } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const binDir = process.env.ORVIX_BIN_DIR ?? resolve(here, '../../build/default/bin');
export const binPath = (name) => join(binDir, name);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `env` without LD_PRELOAD: a sanitizer runtime preloaded into a test of a sanitizer build is for
// that process, not for the servers and tools it runs (pactl, for one, hangs under it).
export function withoutPreload(env) {
  const { LD_PRELOAD: _preload, ...rest } = env;
  return rest;
}

// `desktop`: a stand-in desktop file for ORVIX_SIM_DESKTOP; `env`: more variables.
export function startProcess(name, args = [], { desktop, env = {} } = {}) {
  const childEnv = { ...process.env, ...env };
  if (desktop) childEnv.ORVIX_SIM_DESKTOP = desktop;
  const child = spawn(binPath(name), args, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => {}); // a child that exited early closes its end
  const state = { lines: [], logs: [], exit: null };
  let waiters = [];
  const notify = () => {
    for (const w of [...waiters]) w();
  };
  const splitter = (into) => {
    let buffer = '';
    return (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        into.push(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
      }
      notify();
    };
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', splitter(state.lines));
  child.stderr.on('data', splitter(state.logs));
  const exited = new Promise((resolveExit) => {
    child.on('close', (code, signal) => {
      state.exit = { code, signal };
      notify();
      resolveExit(state.exit);
    });
  });

  // Resolves once `predicate(state)` holds; rejects after `timeoutMs`.
  function waitFor(predicate, timeoutMs = 10000, what = 'condition') {
    return new Promise((resolveWait, rejectWait) => {
      const check = () => {
        if (predicate(state)) {
          cleanup();
          resolveWait(state);
        } else if (state.exit && !predicate(state)) {
          cleanup();
          rejectWait(new Error(`${name} exited (${JSON.stringify(state.exit)}) before ${what}; last lines: ${JSON.stringify(state.lines.slice(-8))}; logs: ${JSON.stringify(state.logs)}`));
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        rejectWait(new Error(`timed out waiting for ${what}; last lines: ${JSON.stringify(state.lines.slice(-8))}; logs: ${JSON.stringify(state.logs)}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        waiters = waiters.filter((w) => w !== check);
      };
      waiters.push(check);
      check();
    });
  }

  // Waits for a line matching `test` (a string or a RegExp) at index `from` or later; resolves
  // with its index.
  async function waitForLine(test, { from = 0, timeoutMs = 10000 } = {}) {
    const matches = (line) => (typeof test === 'string' ? line === test : test.test(line));
    const find = () => state.lines.findIndex((line, i) => i >= from && matches(line));
    await waitFor(() => find() >= 0, timeoutMs, `a line ${test}`);
    return find();
  }

  return {
    child,
    state,
    exited,
    waitFor,
    waitForLine,
    send: (line) => child.stdin.write(`${line}\n`),
    sendRaw: (bytes) => child.stdin.write(bytes),
    closeInput: () => child.stdin.end(),
    kill: (signal = 'SIGTERM') => child.kill(signal),
    // Ends the process if it still runs (tests call it in `finally`).
    dispose: async () => {
      if (!state.exit) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}
