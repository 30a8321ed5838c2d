// Plays the stand-in Slack huddle scene against orvix-meeting-observer and prints, one line per
// event, what the host receives (decoded from the base64 JSON lines).
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { READY, sleep, startObserver } from './observer-process.mjs';
import { huddleScene } from './slack.mjs';

const STEP_MS = 1500; // a little over two polls per step

function describe(event) {
  if (event === READY) return 'observer ready';
  if (typeof event === 'string') return event;
  if ('count' in event) return `${event.count} participant tile(s)`;
  if ('name' in event) return `${event.name} ${event.speaking ? 'started' : 'stopped'} speaking`;
  if ('selfMuted' in event) return `your microphone: ${event.selfMuted === null ? 'unknown' : event.selfMuted ? 'muted' : 'on'}`;
  if ('callWindowVisible' in event) return `call window ${event.callWindowVisible ? 'showing' : 'not showing'}`;
  return JSON.stringify(event);
}

const scene = huddleScene();
const desktop = tempDesktop(scene[0].desktop);
const observer = startObserver(['--platform', 'slack-huddle'], { desktop: desktop.path });
let printed = 0;
let logsSeen = 0;
const flush = () => {
  for (; logsSeen < observer.state.logs.length; logsSeen++) {
    const log = observer.state.logs[logsSeen];
    if (log.includes('mass-speaking batch masked')) console.log(`    (log) ${log}`);
  }
  for (; printed < observer.state.events.length; printed++) {
    console.log(`    host <- ${describe(observer.state.events[printed])}`);
  }
};

try {
  await observer.waitFor((s) => s.events.length > 0, 5000, 'readiness');
  for (const step of scene) {
    console.log(`[scene] ${step.say}`);
    desktop.write(step.desktop);
    await sleep(STEP_MS);
    flush();
  }
  const exit = await observer.stop('SIGTERM');
  flush();
  console.log(`[scene] observer stopped with status ${exit.code}`);
  if (exit.code !== 0) process.exitCode = 1;
} catch (error) {
  console.error(error.message);
  await observer.stop('SIGKILL');
  process.exitCode = 1;
} finally {
  desktop.remove();
}
