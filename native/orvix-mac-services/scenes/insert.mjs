// The "insert" scene: the host inserts dictated text into a stand-in editor through the concealed
// pasteboard and the paste chord while other sound is ducked, then watches the field and learns the
// user's correction when the user pauses.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { editorDesktop } from './insert-desktop.mjs';

export async function insertScene() {
  console.log('\n=== Inserting dictated text (orvix_mac_services + orvix_mac_text_watcher, stand-in desktop)');
  console.log('[scene] Quill is in front with "Dear Ana," typed; Music is playing on the built-in speakers');
  const desktop = tempDesktop(editorDesktop());
  try {
    const host = spawn(process.execPath, [fileURLToPath(new URL('./insert-host.mjs', import.meta.url))], {
      env: { ...process.env, ORVIX_SIM_DESKTOP: desktop.path },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    const code = await new Promise((resolve) => host.on('exit', (c) => resolve(c)));
    console.log(`[scene] ${code === 0 ? 'the host saw the insertion and the correction' : 'FAILED'}`);
    return code === 0;
  } finally {
    desktop.remove();
  }
}
