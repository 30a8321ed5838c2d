// The "dictation-desktop" scene: a dictation into a real GTK editor on a private desktop (X display,
// accessibility bus). The user types, the host asks orvix-ax-helper for the context around the
// caret, inserts the dictated text through the transient clipboard and the paste chord, then
// watches the field and learns the user's correction. Everything goes through AT-SPI, the X
// clipboard and XTest.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { startDesktop } from '../../../scripts/lib/desktop.mjs';

export async function dictationDesktopScene() {
  console.log('\n=== Dictating into a real GTK editor (orvix-ax-helper, orvix_mac_services, orvix_mac_text_watcher; private desktop, AT-SPI, X11)');
  let desktop;
  try {
    desktop = await startDesktop();
  } catch (error) {
    console.log(`[scene] FAILED: the private desktop did not start: ${error.message}`);
    return false;
  }
  try {
    // The addons choose their platform once per process: the host runs in a process of its own,
    // on the desktop.
    const env = { ...process.env, ...desktop.env };
    delete env.ORVIX_SIM_DESKTOP;
    const host = spawn(process.execPath, [fileURLToPath(new URL('./dictation-desktop-host.mjs', import.meta.url))], {
      env,
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    const code = await new Promise((resolve) => host.on('exit', (c) => resolve(c)));
    console.log(`[scene] ${code === 0 ? 'the host read the context, inserted the text and saw the correction' : 'FAILED'}`);
    return code === 0;
  } finally {
    await desktop.stop();
  }
}
