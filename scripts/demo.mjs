// The main job: plays every scene (or those named on the command line) and prints what the host
// receives. Exits non-zero when a scene fails.
import { contextScene } from '../helpers/ax-helper/scenes/context.mjs';
import { dictationScene } from '../helpers/mic-capture/scenes/dictation.mjs';
import { scenes as meetingScenes } from '../helpers/meeting-observer/scenes/meeting-scenes.mjs';
import { meetDesktopScene } from '../helpers/meeting-observer/call-pages/meet-desktop-scene.mjs';
import { keyboardScene } from '../native/orvix-input-watcher/scenes/keyboard.mjs';
import { insertScene } from '../native/orvix-mac-services/scenes/insert.mjs';
import { dictationDesktopScene } from '../native/orvix-mac-services/scenes/dictation-desktop.mjs';
import { ocrScene } from '../helpers/ocr/scenes/ocr.mjs';
import { keychainScene } from '../native/orvix-mac-keychain/scenes/keychain.mjs';
import { mediaScene } from '../helpers/media-remote/scenes/media.mjs';

const scenes = {
  ...meetingScenes,
  'meet-desktop': meetDesktopScene,
  dictation: dictationScene,
  keyboard: keyboardScene,
  context: contextScene,
  insert: insertScene,
  'dictation-desktop': dictationDesktopScene,
  ocr: ocrScene,
  keychain: keychainScene,
  media: mediaScene,
};
const names = process.argv.slice(2);
for (const name of names) {
  if (!scenes[name]) {
    console.error(`unknown scene '${name}'; scenes: ${Object.keys(scenes).join(', ')}`);
    process.exit(2);
  }
}
let ok = true;
for (const name of names.length ? names : Object.keys(scenes)) ok = (await scenes[name]()) && ok;
if (!ok) process.exitCode = 1;
