// The "media" scene: music plays in mpv when the user starts dictating; the host pauses it for the
// dictation and resumes it afterwards (orvix-media-remote on MPRIS, a private session bus).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startBus } from '../../../scripts/lib/dbus.mjs';
import { sleep } from '../../../scripts/lib/process.mjs';
import { playersMissing, startMediaRemote, startMpv, toneFile } from '../lib/media.mjs';

export async function mediaScene() {
  console.log('\n=== Pausing media while the user dictates (orvix-media-remote, mpv on a private D-Bus session)');
  const missing = playersMissing();
  if (missing) {
    console.log(`[scene] skipped: ${missing}`);
    return false;
  }
  const bus = await startBus();
  const dir = mkdtempSync(join(tmpdir(), 'orvix-media-scene-'));
  let mpv;
  let host;
  try {
    mpv = await startMpv(bus.env, toneFile(dir));
    console.log(`[scene] mpv plays a tone as ${mpv.name}: ${await mpv.status()}`);
    host = await startMediaRemote({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    console.log('[scene] the user presses the dictation key; the host sends "pause"');
    const paused = await host.command('pause');
    console.log(`[host] ${JSON.stringify(paused)}`);
    await mpv.waitForStatus('Paused');
    console.log(`[scene] mpv: ${await mpv.status()}; the user dictates...`);
    await sleep(500);
    console.log('[scene] the dictation ends; the host sends "resume"');
    const resumed = await host.command('resume');
    console.log(`[host] ${JSON.stringify(resumed)}`);
    await mpv.waitForStatus('Playing');
    console.log(`[scene] mpv: ${await mpv.status()}`);
    host.send('exit');
    await host.exited;
    const ok = paused.result === 'paused' && resumed.result === 'resumed';
    console.log(`[scene] ${ok ? 'the music paused for the dictation and came back' : 'FAILED'}`);
    return ok;
  } catch (err) {
    console.log(`[scene] FAILED: ${err.message}`);
    return false;
  } finally {
    await host?.dispose();
    await mpv?.stop().catch(() => {});
    await bus.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}
