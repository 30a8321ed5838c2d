// The demo's Meet call in a real Chromium on a private desktop: people speak in turn by the page
// script, and every line the host receives from the observer is printed as it arrives.
import { startDesktop } from '../../../scripts/lib/desktop.mjs';
import { ERR_PREFIX, READY, sleep, startObserver } from '../scenes/observer-process.mjs';
import { openCall, PEOPLE } from './calls.mjs';
import { startFixtureServer } from './fixture-server.mjs';

const STEP_MS = 2000; // a little over three polls per step
const [ANA, BEN, CHLOE, DEV] = PEOPLE;

function describeEvent(event) {
  if (event === READY) return 'observer ready';
  if (typeof event === 'string') return event.startsWith(ERR_PREFIX) ? `error: ${event.slice(ERR_PREFIX.length)}` : event;
  if ('count' in event) return `${event.count} participant tile(s)`;
  if ('name' in event) return `${event.name} ${event.speaking ? 'started' : 'stopped'} speaking`;
  if ('selfMuted' in event) return `your microphone: ${event.selfMuted === null ? 'unknown' : event.selfMuted ? 'muted' : 'on'}`;
  if ('callWindowVisible' in event) return `call window ${event.callWindowVisible ? 'showing' : 'not showing'}`;
  if ('selfName' in event) return `your name in the call: ${event.selfName}`;
  return JSON.stringify(event);
}

const SCRIPT = [
  ['Ben speaks', { op: 'speaking', names: [BEN] }],
  ['Chloé answers', { op: 'speaking', names: [CHLOE] }],
  ['Chloé and Dev talk over each other', { op: 'speaking', names: [CHLOE, DEV] }],
  ['Every tile lights up at once for a moment', { op: 'massFlip' }],
  ['Only Dev goes on', { op: 'speaking', names: [DEV] }],
  ['You (Ana) take the word', { op: 'speaking', names: [ANA] }],
  ['You stop and mute yourself', { op: 'speaking', names: [] }, { op: 'mute', muted: true }],
  ['You close the call tab', { op: 'close' }],
];

export async function meetDesktopScene() {
  console.log('\n=== Google Meet call in Chromium on a private desktop (--platform google-meet)');
  let desktop;
  let server;
  let call;
  let observer;
  let printed = 0;
  let ok = false;
  const flush = () => {
    for (; printed < (observer?.state.events.length ?? 0); printed++) {
      console.log(`    host <- ${describeEvent(observer.state.events[printed])}`);
    }
  };
  try {
    desktop = await startDesktop();
    server = await startFixtureServer();
    console.log('[scene] You join a Meet call in Chromium with Ben, Chloé and Dev');
    call = await openCall(desktop, server, 'google-meet', { channel: 'demo' });
    observer = startObserver(['--platform', 'google-meet'], { env: desktop.env });
    await observer.waitFor((s) => s.events.length > 0 || s.exit, 10000, 'the observer to start');
    await sleep(STEP_MS);
    flush();
    if (observer.state.events[0] !== READY) throw new Error('the observer did not start');
    for (const [say, ...commands] of SCRIPT) {
      console.log(`[scene] ${say}`);
      for (const command of commands) await server.send(call.channel, command);
      await sleep(STEP_MS);
      flush();
    }
    const exit = await observer.stop('SIGTERM');
    flush();
    console.log(`[scene] observer stopped with status ${exit.code}`);
    ok = exit.code === 0;
  } catch (error) {
    flush();
    console.error(error.message);
    for (const log of observer?.state.logs.slice(-5) ?? []) console.error(`    (log) ${log}`);
  } finally {
    await observer?.stop('SIGKILL');
    await call?.browser.stop();
    await server?.close();
    await desktop?.stop();
  }
  return ok;
}
