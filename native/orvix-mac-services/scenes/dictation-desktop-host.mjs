// The host's side of the "dictation-desktop" scene, run on the private desktop (DISPLAY, the
// session and accessibility buses in the environment). The user's typing is posted through XTest.
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';

import { printContext } from '../../../helpers/ax-helper/scenes/context.mjs';
import { parseContext, startAxHelper } from '../../../helpers/ax-helper/host.mjs';
import { activateWindowOf, pressKeys, startGtkWindow, typeText, waitFor } from '../../../scripts/lib/desktop.mjs';

const TYPED = 'Dear Ana,';
const DICTATED = ' thanks for the notes on the quaterly plan 📈.';
const MISTAKE = 'quaterly plan 📈.';
const CORRECTION = 'quarterly plan 📈.';

const require = createRequire(import.meta.url);
const services = require('../index.js');
const watcher = require('../../orvix-mac-text-watcher/index.js');
const show = (value) => JSON.stringify(value);
const log = (line) => console.log(`    ${line}`);
const env = process.env;

const editor = await startGtkWindow(env, ['--editor']);
const helper = await startAxHelper({ env });
let ok = false;
try {
  await activateWindowOf(env, editor.pid);
  log(`[scene] a GTK editor ("Orvix editor", pid ${editor.pid}) is in front; orvix-ax-helper says trusted: ${helper.trusted}`);
  log(`[user] types ${show(TYPED)}`);
  await typeText(env, TYPED);
  await waitFor('the typing in the field', () => services.readFocusedText()?.value === TYPED);

  log('[host] -> context');
  const reply = await helper.ask('context');
  log(`    host <- ${reply.base64.length} base64 characters, then __ORVIX_AX_DONE__`);
  printContext(reply.payload);
  const context = parseContext(reply.payload);

  log(`[host] readFocusedText() -> ${show(services.readFocusedText())}`);
  log(`[host] writeTransientPasteboard(${show(DICTATED)}) -> ${services.writeTransientPasteboard(DICTATED)}  (text + marker types, on the X clipboard)`);
  log(`[host] postKeyChord(9, true) -> ${services.postKeyChord(9, true)}  (the paste chord: Control-V through XTest)`);
  const inserted = await waitFor('the inserted text', () => {
    const f = services.readFocusedText();
    return f?.value === TYPED + DICTATED ? f : null;
  });
  log(`[host] readFocusedText() -> ${show(inserted)}`);
  const token = services.captureFocusedElement();
  log(`[host] readCaretTail(token, 12, 12) -> ${show(services.readCaretTail(token, 12, 12))}`);

  const flushes = [];
  const handle = watcher.startFocusedTextWatch({
    idleMs: 600,
    deadlineMs: 30000,
    emit: (kind, data) => {
      log(`[host] <- emit(${show(kind)}, ${data})`);
      if (kind === 'flush') flushes.push(JSON.parse(data));
    },
  });
  log(`[host] startFocusedTextWatch({idleMs: 600}) -> baseline ${show(handle?.baseline)}`);

  log(`[user] corrects ${show(MISTAKE)} to ${show(CORRECTION)} and pauses`);
  await pressKeys(env, ...Array.from(MISTAKE).map(() => 'BackSpace'));
  await typeText(env, CORRECTION);
  const flush = await waitFor('the idle flush', () => flushes.find((f) => f.text.endsWith(CORRECTION)), 15000);
  log(`         decoded: reason ${flush.reason}, text ${show(flush.text)}`);
  handle?.stop();
  log('[host] handle.stop()');
  ok = context.purpose === 'AXTextArea' && context.caret?.before === TYPED && handle?.baseline === TYPED + DICTATED &&
    flush.reason === 'idle' && flush.text === TYPED + DICTATED.replace(MISTAKE, CORRECTION);
} catch (error) {
  log(`[scene] FAILED: ${error.message}`);
} finally {
  await helper.stop();
  await editor.stop();
}
process.exit(ok ? 0 : 1);
