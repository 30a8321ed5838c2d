// Runs orvix-meeting-observer as the host does: a child process whose standard output lines are
// base64-encoded JSON (apart from the readiness and error lines).
import { spawn } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const binDir = process.env.ORVIX_BIN_DIR ?? resolve(here, '../../../build/default/bin');
export const observerPath = join(binDir, 'orvix-meeting-observer');

export const READY = '__ORVIX_MEETING_OBSERVER_READY__';
export const ERR_PREFIX = '__ORVIX_MEETING_OBSERVER_ERR__';

export function decode(line) {
  if (line === READY || line.startsWith(ERR_PREFIX)) return line;
  try {
    return JSON.parse(Buffer.from(line, 'base64').toString('utf8'));
  } catch {
    return line; // self-test lines and anything else that is not a JSON line
  }
}

export function startObserver(args, { desktop, env = {} } = {}) {
  const child = spawn(observerPath, args, {
    env: { ...process.env, ...(desktop ? { ORVIX_SIM_DESKTOP: desktop } : {}), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const state = { lines: [], events: [], logs: [], exit: null, waiters: [] };
  const notify = () => {
    for (const w of [...state.waiters]) w();
  };
  let outBuffer = '';
  child.stdout.on('data', (chunk) => {
    outBuffer += chunk;
    let nl;
    while ((nl = outBuffer.indexOf('\n')) >= 0) {
      const line = outBuffer.slice(0, nl);
      outBuffer = outBuffer.slice(nl + 1);
      state.lines.push(line);
      state.events.push(decode(line));
    }
    notify();
  });
  let errBuffer = '';
  child.stderr.on('data', (chunk) => {
    errBuffer += chunk;
    let nl;
    while ((nl = errBuffer.indexOf('\n')) >= 0) {
      state.logs.push(errBuffer.slice(0, nl));
      errBuffer = errBuffer.slice(nl + 1);
    }
    notify();
  });
  const exited = new Promise((resolveExit) => {
    child.on('close', (code, signal) => {
      state.exit = { code, signal };
      notify();
      resolveExit(state.exit);
    });
  });

  // Resolves once `predicate(state)` holds; rejects after `timeoutMs`.
  function waitFor(predicate, timeoutMs = 5000, what = 'condition') {
    return new Promise((resolveWait, rejectWait) => {
      const check = () => {
        if (predicate(state)) {
          cleanup();
          resolveWait(state);
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        rejectWait(new Error(`timed out waiting for ${what}; events: ${JSON.stringify(state.events)}; logs: ${JSON.stringify(state.logs)}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        state.waiters = state.waiters.filter((w) => w !== check);
      };
      state.waiters.push(check);
      check();
    });
  }

  const stop = async (signal = 'SIGTERM') => {
    if (state.exit === null) child.kill(signal);
    return exited;
  };
  return { child, state, waitFor, exited, stop };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
