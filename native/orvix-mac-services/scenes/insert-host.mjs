// The host's side of the "insert" scene, run in a process of its own with ORVIX_SIM_DESKTOP naming
// the stand-in desktop (the addons choose their platform once per process and share it). Prints what the host
// does and receives; the user's correction is made by rewriting the desktop file, as the scene's
// script would see the user type.
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';

import { writeDesktop } from '../../../platform/sim/js/desktop.mjs';
import { editorDesktop, DICTATED, CORRECTED } from './insert-desktop.mjs';

const require = createRequire(import.meta.url);
const services = require('../index.js');
const watcher = require('../../orvix-mac-text-watcher/index.js');
const path = process.env.ORVIX_SIM_DESKTOP;
const show = (value) => JSON.stringify(value);
const log = (line) => console.log(`    ${line}`);

log(`[host] readFocusedText() -> ${show(services.readFocusedText())}`);

// While the user dictates, other sound is lowered.
const playing = services.otherProcessPlayingOutput();
log(`[host] otherProcessPlayingOutput() -> ${playing}  (a music player is playing)`);
log(`[host] defaultOutputDeviceId() -> ${services.defaultOutputDeviceId()}, ` +
  `defaultOutputIsHeadphones() -> ${services.defaultOutputIsHeadphones()}`);
const ducked = services.duckOtherOutputs(0.2, 0.1);
log(`[host] duckOtherOutputs(0.2, 0.1) -> ${show(ducked)}  (output lowered to 20 % while dictating)`);

// The dictated text goes in through the pasteboard, concealed from clipboard managers, and the
// paste chord; the application inserts it at its caret.
log(`[host] writeTransientPasteboard(${show(DICTATED)}) -> ` +
  `${services.writeTransientPasteboard(DICTATED)}  (text + three marker types)`);
log(`[host] postKeyChord(9, true) -> ${services.postKeyChord(9, true)}  (Command-V, tagged as ours)`);
log(`[host] unduckOutputs(${show(ducked)}) -> ${services.unduckOutputs(ducked)}`);
const after = services.readFocusedText();
log(`[host] readFocusedText() -> ${show(after)}`);
const token = services.captureFocusedElement();
log(`[host] readCaretTail(token, 12, 12) -> ${show(services.readCaretTail(token, 12, 12))}`);

// Then the host watches the field, to learn what the user corrects.
const events = [];
const handle = watcher.startFocusedTextWatch({
  idleMs: 500,
  deadlineMs: 20000,
  emit: (kind, data) => {
    events.push({ kind, data });
    log(`[host] <- emit(${show(kind)}, ${data})`);
    if (kind === 'flush') log(`         decoded: reason ${JSON.parse(data).reason}, text ${show(JSON.parse(data).text)}`);
  },
});
log(`[host] startFocusedTextWatch({idleMs: 500}) -> baseline ${show(handle?.baseline)}`);

await sleep(300);
log(`[user] corrects "${DICTATED.trim()}" to "${CORRECTED.trim()}" and pauses`);
writeDesktop(path, editorDesktop(after.value.replace(DICTATED, CORRECTED)));
for (let i = 0; i < 100 && !events.some((e) => e.kind === 'flush'); i++) await sleep(50);
handle?.stop();
log('[host] handle.stop()');

const flush = events.find((e) => e.kind === 'flush');
const ok = playing === true && ducked?.length === 1 && after?.value.includes(DICTATED) &&
  handle?.baseline === after.value &&
  flush !== undefined && JSON.parse(flush.data).reason === 'idle' &&
  JSON.parse(flush.data).text.includes(CORRECTED);
process.exit(ok ? 0 : 1);
