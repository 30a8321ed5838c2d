// The observer as the host runs it: a child process against the stand-in desktop.
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { ERR_PREFIX, READY, sleep, startObserver } from '../scenes/observer-process.mjs';
import { slackDesktop } from '../scenes/slack.mjs';

const POLL = 600;

describe('start-up errors', () => {
  const cases = [
    { name: 'no arguments', args: [], line: `${ERR_PREFIX}missing required --platform argument` },
    { name: '--platform as last argument', args: ['--speaker-token', 'x', '--platform'], line: `${ERR_PREFIX}missing required --platform argument` },
    {
      name: 'platform names are case-sensitive',
      args: ['--platform', 'Teams'],
      line: `${ERR_PREFIX}unsupported --platform 'Teams' (only slack-huddle/google-meet/teams are implemented \u2014 zoom is future work)`,
    },
    { name: 'not trusted', args: ['--platform', 'slack-huddle'], trusted: false, line: `${ERR_PREFIX}not Accessibility-trusted` },
    {
      name: 'a wrong platform is reported before missing trust',
      args: ['--platform', 'zoom'],
      trusted: false,
      line: `${ERR_PREFIX}unsupported --platform 'zoom' (only slack-huddle/google-meet/teams are implemented \u2014 zoom is future work)`,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const desktop = tempDesktop({ trusted: c.trusted ?? true, applications: [] });
      try {
        const observer = startObserver(c.args, { desktop: desktop.path });
        const exit = await observer.exited;
        assert.deepEqual(observer.state.lines, [c.line]);
        assert.deepEqual(exit, { code: 1, signal: null });
      } finally {
        desktop.remove();
      }
    });
  }

  it('without a stand-in desktop the Linux backend is not trusted', async () => {
    const env = { ...process.env };
    delete env.ORVIX_SIM_DESKTOP;
    const observer = startObserver(['--platform', 'slack-huddle'], { env: { ORVIX_SIM_DESKTOP: '' } });
    const exit = await observer.exited;
    assert.deepEqual(observer.state.lines, [`${ERR_PREFIX}not Accessibility-trusted`]);
    assert.equal(exit.code, 1);
  });
});

describe('a running observer', () => {
  it('reports a huddle found, changing and lost, then stops cleanly on SIGTERM', async () => {
    const desktop = tempDesktop({ trusted: true, applications: [] });
    const observer = startObserver(['--platform', 'slack-huddle'], { desktop: desktop.path });
    try {
      // Readiness comes first; the first poll without Slack only says the window is not showing.
      await observer.waitFor((s) => s.events.length >= 2, 5000, 'first poll');
      await sleep(POLL * 2);
      assert.deepEqual(observer.state.events, [READY, { callWindowVisible: false }]);
      assert.ok(!observer.state.logs.some((l) => l.includes('no candidate')));

      const huddle = (ana, muted) =>
        slackDesktop({ participants: [['a', 'Ana', ana], ['b', 'Bo', false]], muted, extra: { writeLog: 'writes.jsonl' } });
      desktop.write(huddle(false, false));
      await observer.waitFor((s) => s.events.some((e) => e.count === 2), 5000, 'count');
      desktop.write(huddle(true, false));
      await observer.waitFor((s) => s.events.some((e) => e.name === 'Ana' && e.speaking), 5000, 'Ana speaking');
      desktop.write({ trusted: true, applications: [] });
      await observer.waitFor((s) => s.events.filter((e) => e.callWindowVisible === false).length === 2, 5000, 'lost');
      desktop.write(huddle(false, true));
      await observer.waitFor((s) => s.events.some((e) => e.selfMuted === true), 5000, 'muted');
      await observer.waitFor((s) => s.events.some((e) => e.name === 'Ana' && e.speaking === false), 5000, 'Ana stops');
      await sleep(POLL * 2);

      assert.deepEqual(observer.state.events, [
        READY,
        { callWindowVisible: false },
        { callWindowVisible: true },
        { selfMuted: false },
        { count: 2 },
        { name: 'Ana', speaking: true },
        { selfMuted: null },
        { callWindowVisible: false },
        { callWindowVisible: true },
        { selfMuted: true },
        // Same count as before the target was lost: no new count line.
        { name: 'Ana', speaking: false },
      ]);
      assert.ok(observer.state.logs.includes('[orvix-meeting-observer] no candidate app/window found'));
      assert.equal(observer.state.logs.filter((l) => l.startsWith('[orvix-meeting-observer] found com.tinyspeck.slackmacgap running (pid 4242)')).length, 2);

      // The observer asks Slack for its accessibility tree on every poll.
      const writes = readFileSync(join(desktop.dir, 'writes.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.ok(writes.every((w) => w.element === 'app:4242' && w.attribute === 'AXManualAccessibility' && w.value === true));

      const exit = await observer.stop('SIGTERM');
      assert.deepEqual(exit, { code: 0, signal: null });
    } finally {
      await observer.stop('SIGKILL');
      desktop.remove();
    }
  });

  it('SIGINT also ends with status 0, and every line written is whole', async () => {
    const desktop = tempDesktop(slackDesktop({ participants: [['a', 'Ana', true]], muted: false }));
    const observer = startObserver(['--platform', 'slack-huddle'], { desktop: desktop.path });
    try {
      await observer.waitFor((s) => s.events.some((e) => e.name === 'Ana'), 5000, 'edge');
      const exit = await observer.stop('SIGINT');
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.ok(existsSync(desktop.path));
    } finally {
      desktop.remove();
    }
  });
});
