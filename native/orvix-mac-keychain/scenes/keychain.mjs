// The "keychain" scene: the host keeps the desktop sign-in token in the user's keyring. A private
// gnome-keyring on a private session bus stands for the user's login keyring; the host process
// saves the token, reads it back as it does at start-up, signs out (deletes it), and finds
// nothing. The token is a demo value, so the scene prints it.
import { startHost } from '../fixtures/host-client.mjs';
import { startKeyring } from '../../../scripts/lib/keyring.mjs';

const DEMO_TOKEN = 'demo-token-not-a-real-secret';

export async function keychainScene() {
  console.log('\n=== Keeping the sign-in token (orvix_mac_keychain, gnome-keyring on a private bus)');
  let keyring;
  let host;
  try {
    keyring = await startKeyring();
    console.log('[scene] the login keyring is unlocked; the host signs in');
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: keyring.bus.address };
    delete env.ORVIX_SIM_DESKTOP;
    host = await startHost(env);
    const show = (name, answer) => {
      const shown = answer.error ? `throws ${answer.error.message}` : answer.value === '(undefined)' ? 'undefined' : JSON.stringify(answer.value);
      console.log(`[host] ${name} -> ${shown}   (${answer.ms.toFixed(1)} ms)`);
      return answer;
    };
    show('loadToken()', await host.call('loadToken'));
    show(`saveToken(${JSON.stringify(DEMO_TOKEN)}) [demo value]`, await host.call('saveToken', DEMO_TOKEN));
    const items = await keyring.items({ service: 'com.orvix.desktop.auth' });
    console.log(`[keyring] ${items.length} item: label "${items[0]?.label}", attributes ${JSON.stringify(items[0]?.attributes)}`);
    const loaded = show('loadToken()', await host.call('loadToken'));
    await keyring.lock();
    console.log('[scene] the screen locks, and with it the login keyring');
    const locked = show('loadToken()', await host.call('loadToken'));
    await keyring.unlock();
    console.log('[scene] the user unlocks the screen; the host signs out');
    show('clearToken()', await host.call('clearToken'));
    const cleared = show('loadToken()', await host.call('loadToken'));
    const ok = loaded.value === DEMO_TOKEN && Boolean(locked.error) && cleared.value === null;
    console.log(`[scene] ${ok ? 'the token was kept, refused while locked without a prompt, and removed' : 'FAILED'}`);
    return ok;
  } catch (error) {
    console.log(`[scene] FAILED: ${error.message}`);
    return false;
  } finally {
    await host?.close();
    await keyring?.stop();
  }
}
