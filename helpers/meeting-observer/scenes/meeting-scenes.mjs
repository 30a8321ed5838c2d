// The stand-in meeting scenes played against orvix-meeting-observer: each prints, one line per
// event, what the host receives (decoded from the base64 JSON lines).
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { meetScene, unknownSpeakerClassScene } from './meet.mjs';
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
  if ('selfName' in event) return `your name in the call: ${event.selfName}`;
  if ('classCandidates' in event) {
    const list = event.classCandidates.map((c) => `${c.token} (moved ${c.flips}x across ${c.tiles} tiles, peak ${c.peak})`);
    return `speaker class candidates: ${list.join(', ')}`;
  }
  return JSON.stringify(event);
}

async function play(title, platform, scene) {
  console.log(`\n=== ${title} (--platform ${platform})`);
  const first = scene[0].desktop ?? scene[0].frames[0];
  const desktop = tempDesktop(first);
  const observer = startObserver(['--platform', platform], { desktop: desktop.path });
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
      if (step.frames) {
        for (let t = 0, i = 0; t < step.ms; t += step.everyMs, i++) {
          desktop.write(step.frames[i % step.frames.length]);
          await sleep(step.everyMs);
          flush();
        }
      } else {
        desktop.write(step.desktop);
        await sleep(STEP_MS);
        flush();
      }
    }
    const exit = await observer.stop('SIGTERM');
    flush();
    console.log(`[scene] observer stopped with status ${exit.code}`);
    return exit.code === 0;
  } catch (error) {
    console.error(error.message);
    await observer.stop('SIGKILL');
    return false;
  } finally {
    desktop.remove();
  }
}

// Scenes by name; `scripts/demo.sh NAME...` plays only those, in the order given.
export const scenes = {
  slack: () => play('Slack huddle', 'slack-huddle', huddleScene()),
  meet: () => play('Google Meet call', 'google-meet', meetScene()),
  'meet-unknown-class': () =>
    play('Google Meet page with an unknown speaker class', 'google-meet', unknownSpeakerClassScene()),
};
