// Google Meet and Teams through the observer process, as the host runs it.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { READY, sleep, startObserver } from '../scenes/observer-process.mjs';
import { meetDesktop, otherTile, ownTile } from '../scenes/meet.mjs';

const TRIGGER = '/tmp/orvix-meeting-observer-snapshot-trigger';

describe('google-meet', () => {
  it('reports tiles, the own name once, class candidates on the 50th found-poll, diagnostics on trigger, and restores the browser flag', async () => {
    rmSync(TRIGGER, { force: true });
    // Nobody is marked speaking with the page's default class: the "hov" class moves between the
    // two tiles from one file version to the next, so the tracker ranks it.
    const page = (hoverOnAna) =>
      meetDesktop({
        tiles: [ownTile('Ana', { classes: hoverOnAna ? ['hov'] : [] }), otherTile('Bo', { classes: hoverOnAna ? [] : ['hov'] })],
        extra: { writeLog: 'writes.jsonl' },
      });
    const desktop = tempDesktop(page(true));
    const observer = startObserver(['--platform', 'google-meet'], {
      desktop: desktop.path,
      env: { ORVIX_MEETING_DIAGNOSTICS_VERBOSE: '1' },
    });
    let hover = true;
    const flipper = setInterval(() => desktop.write(page((hover = !hover))), 250);
    try {
      await observer.waitFor(
        (s) => s.events.some((e) => e.count === 2) && s.logs.some((l) => l.includes('self tile found')),
        5000,
        'first found-poll',
      );
      assert.deepEqual(observer.state.events.slice(0, 3), [READY, { callWindowVisible: true }, { selfName: 'Ana' }]);
      assert.ok(observer.state.events.some((e) => e.selfMuted === false));
      assert.ok(observer.state.events.some((e) => e.count === 2));
      assert.ok(observer.state.logs.includes('[orvix-meeting-observer] self tile found (nameLength=3)'));
      assert.ok(observer.state.logs.includes('[orvix-meeting-observer] enabled AXEnhancedUserInterface on com.google.Chrome'));

      // The first fingerprinted poll (the 2nd) logs the layout; the trigger file then produces
      // exactly one manual snapshot and is removed.
      await observer.waitFor((s) => s.logs.some((l) => l.startsWith('[meet-layout] reason=structure-changed')), 5000, 'layout block');
      writeFileSync(TRIGGER, '');
      await observer.waitFor(() => !existsSync(TRIGGER), 5000, 'trigger removed');
      await sleep(1500);
      const manual = observer.state.logs.filter((l) => l.startsWith('[meet-layout] reason=manual-trigger'));
      assert.equal(manual.length, 1);

      const candidates = await observer.waitFor((s) => s.events.some((e) => e.classCandidates), 45000, 'class candidates');
      const cellsLines = candidates.logs.filter((l) => l.includes('] cells=')).length;
      assert.equal(cellsLines, 5, 'candidates come with the 50th found-poll');
      const line = candidates.events.find((e) => e.classCandidates);
      assert.equal(line.classCandidates[0].token, 'hov');
      assert.equal(line.classCandidates[0].tiles, 2);

      // Bo speaks with the page's class: an edge, and the tracker stops for good.
      clearInterval(flipper);
      desktop.write(meetDesktop({ tiles: [ownTile('Ana'), otherTile('Bo', { speaking: true })], extra: { writeLog: 'writes.jsonl' } }));
      await observer.waitFor((s) => s.events.some((e) => e.name === 'Bo' && e.speaking), 5000, 'Bo speaking');
      assert.equal(observer.state.events.filter((e) => e.selfName).length, 1);

      assert.deepEqual(await observer.stop('SIGTERM'), { code: 0, signal: null });
      const writes = readFileSync(join(desktop.dir, 'writes.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const enhanced = writes.filter((w) => w.attribute === 'AXEnhancedUserInterface');
      assert.deepEqual(enhanced.map((w) => [w.element, w.value]), [['app:777', true], ['app:777', false]]);
    } finally {
      clearInterval(flipper);
      await observer.stop('SIGKILL');
      rmSync(TRIGGER, { force: true });
      desktop.remove();
    }
  });

  it('leaves a browser flag alone that someone else had switched on', async () => {
    const doc = meetDesktop({ tiles: [ownTile('Ana')], extra: { writeLog: 'writes.jsonl' } });
    doc.applications[0].AXEnhancedUserInterface = true;
    const desktop = tempDesktop(doc);
    const observer = startObserver(['--platform', 'google-meet'], { desktop: desktop.path });
    try {
      await observer.waitFor((s) => s.events.some((e) => e.count === 1), 5000, 'count');
      assert.deepEqual(await observer.stop('SIGTERM'), { code: 0, signal: null });
      const writes = readFileSync(join(desktop.dir, 'writes.jsonl'), 'utf8');
      assert.ok(!writes.includes('AXEnhancedUserInterface'));
    } finally {
      desktop.remove();
    }
  });
});

describe('teams', () => {
  it('reads menu-item tiles with a marker and the speaker token given by the host', async () => {
    const tile = (name, cls) => ({
      AXRole: 'AXMenuItem',
      children: [{ AXValue: name }, { AXDOMClassList: ['bkg_x'] }, { AXDOMClassList: cls }],
    });
    const desktop = tempDesktop({
      trusted: true,
      applications: [
        {
          pid: 55,
          bundleId: 'com.microsoft.teams2',
          windows: [{ AXRole: 'AXWindow', AXTitle: 'Meeting with Ana | Microsoft Teams', children: [tile('Ana', ['talk']), tile('Bo', ['vdi-frame-occlusion'])] }],
        },
      ],
    });
    const observer = startObserver(['--platform', 'teams', '--speaker-token', ' talk '], { desktop: desktop.path });
    try {
      await observer.waitFor((s) => s.events.some((e) => e.name), 5000, 'edge');
      await sleep(700);
      assert.deepEqual(observer.state.events, [READY, { callWindowVisible: true }, { count: 2 }, { name: 'Ana', speaking: true }]);
    } finally {
      await observer.stop();
      desktop.remove();
    }
  });
});

describe('--self-test', () => {
  it('passes with exit 0 and an empty standard error, whatever else is given', async () => {
    const observer = startObserver(['--platform', 'nope', '--self-test']);
    const exit = await observer.exited;
    assert.equal(exit.code, 0);
    assert.deepEqual(observer.state.logs, []);
    assert.equal(observer.state.lines.length, 30);
    assert.ok(observer.state.lines.every((l) => l.startsWith('PASS ')));
    assert.ok(!observer.state.lines.includes(READY));
  });
});
