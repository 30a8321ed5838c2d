// Typing on the stand-in keyboard from Node (whole-process tests): a client of the event channel
// that a process running against the stand-in desktop opens at its "keyboard.socket" path
// (format in platform/sim/README.md), and helpers that build the events.
//
//   const keyboard = await connect(socketPath);
//   const [down, up] = await keyboard.send([keyDown(KeyCode.Space), keyUp(KeyCode.Space)]);
//   // down: {seq: 1, verdict: 'swallow', delivered: true}
//   await keyboard.close();
import { createConnection } from 'node:net';

// macOS virtual key codes (positional: A is the key in the place of an ANSI "A").
export const KeyCode = Object.freeze({
  A: 0,
  Z: 6,
  Space: 49,
  Escape: 53,
  Meta: 55,
  Shift: 56,
  CapsLock: 57,
  Alt: 58,
  Ctrl: 59,
  ShiftRight: 60,
  CtrlRight: 62,
  F1: 122,
});

// The device-dependent flag bit of each modifier key, set in the flags while it is down.
export const ModifierFlag = Object.freeze({
  Ctrl: 0x1,
  Shift: 0x2,
  ShiftRight: 0x4,
  Meta: 0x8,
  Alt: 0x20,
  CtrlRight: 0x2000,
});

// Numbers go out as they are; BigInts (64-bit values beyond 2^53) as decimal strings.
const wire = (value) => (typeof value === 'bigint' ? value.toString() : value);

function event(type, keyCode, { flags = 0, sourcePid = 0, sourceUserData = 0 } = {}) {
  return {
    type,
    keyCode: wire(keyCode),
    flags: wire(flags),
    sourcePid: wire(sourcePid),
    sourceUserData: wire(sourceUserData),
  };
}

export const keyDown = (code, options) => event('keyDown', code, options);
export const keyUp = (code, options) => event('keyUp', code, options);
// A modifier key changed: `flags` holds the flag bits of the modifiers down after the change.
export const flagsChanged = (code, options) => event('flagsChanged', code, options);
export const tapDisabledByTimeout = () => ({ type: 'tapDisabledByTimeout' });
export const tapDisabledByUserInput = () => ({ type: 'tapDisabledByUserInput' });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function open(socketPath) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(socketPath);
    socket.once('connect', () => {
      socket.off('error', reject);
      resolve(socket);
    });
    socket.once('error', reject);
  });
}

// Connects to the channel, retrying until the process has created it or `timeoutMs` has passed.
export async function connect(socketPath, { timeoutMs = 5000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let socket;
  for (;;) {
    try {
      socket = await open(socketPath);
      break;
    } catch (error) {
      const retry = error.code === 'ENOENT' || error.code === 'ECONNREFUSED';
      if (!retry || Date.now() >= deadline) {
        throw new Error(`keyboard channel ${socketPath}: ${error.message}`);
      }
      await sleep(20);
    }
  }

  // Sends in flight, oldest first: each collects its number of answers.
  const waiting = [];
  let buffered = '';
  let failure = null;
  const fail = (error) => {
    failure ??= error;
    for (const w of waiting.splice(0)) w.reject(failure);
  };
  socket.setEncoding('utf8');
  socket.on('data', (text) => {
    buffered += text;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      const w = waiting[0];
      if (!w) continue; // nothing asked for it: cannot happen with a well-behaved server
      w.answers.push(JSON.parse(line));
      if (w.answers.length === w.count) {
        waiting.shift();
        w.resolve(w.answers);
      }
    }
  });
  socket.on('error', fail);
  socket.on('close', () => fail(new Error('keyboard channel closed')));

  return {
    // Sends the events in one write; resolves with their answers, in order.
    send(events) {
      if (failure) return Promise.reject(failure);
      if (events.length === 0) return Promise.resolve([]);
      return new Promise((resolve, reject) => {
        waiting.push({ count: events.length, answers: [], resolve, reject });
        socket.write(events.map((e) => `${JSON.stringify(e)}\n`).join(''));
      });
    },
    close() {
      return new Promise((resolve) => {
        if (socket.destroyed) return resolve();
        socket.once('close', resolve);
        socket.end();
      });
    },
  };
}
