// The meeting observer against call pages in a real Chromium on a private desktop. For each
// platform: the page's accessibility tree has what the platform's reader looks for (and follows
// the page script's changes), and the observer, started as the host starts it, reports the call:
// tile counts, speaking edges, a masked mass flip, the microphone, the user's own name, and the
// call window going away.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startDesktop } from '../../../scripts/lib/desktop.mjs';
import { READY, sleep, startObserver } from '../scenes/observer-process.mjs';
import { executableName, openCall, PEOPLE, readCall, waitForCall } from '../call-pages/calls.mjs';
import { startFixtureServer } from '../call-pages/fixture-server.mjs';

const [ANA, BEN, CHLOE, DEV] = PEOPLE;
const EVE = 'Eve Nowak';
const WAIT_MS = 10000; // many polls of 600 ms
const TEST_OPTIONS = { timeout: 180000 };

let desktop;
let server;
before(async () => {
  desktop = await startDesktop();
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
  await desktop?.stop();
});

const names = (read) => read.tiles.map((t) => t.name);
const speakers = (read) => read.tiles.filter((t) => t.speaking).map((t) => t.name);
const edges = (events) => events.filter((e) => typeof e === 'object' && 'speaking' in e);

// Opens the call and runs `body(call)`; the browser always stops.
async function withCall(platform, body, options) {
  const call = await openCall(desktop, server, platform, options);
  try {
    await body(call);
  } finally {
    await call.browser.stop();
  }
}

// Checks the tree after each page command: the tiles' names and speakers as the reader finds
// them, and the microphone toggle's label.
async function pageFollowsCommands(platform, { channel, browser }, { micLabels }) {
  const expectTree = (what, check) => waitForCall(desktop, browser, platform, check, what, WAIT_MS);
  await server.send(channel, { op: 'speaking', names: [BEN] });
  await expectTree('Ben speaking', (r) => speakers(r).join() === BEN);
  await server.send(channel, { op: 'massFlip' });
  await expectTree('every tile speaking', (r) => speakers(r).length === 4);
  await server.send(channel, { op: 'speaking', names: [CHLOE, DEV] });
  await expectTree('Chloé and Dev speaking', (r) => speakers(r).join() === [CHLOE, DEV].join());
  await server.send(channel, { op: 'addTile', name: EVE });
  await expectTree('Eve added', (r) => names(r).join() === [...PEOPLE, EVE].join());
  await server.send(channel, { op: 'removeTile', name: DEV });
  await expectTree('Dev removed', (r) => names(r).join() === [ANA, BEN, CHLOE, EVE].join());
  if (micLabels) {
    await server.send(channel, { op: 'mute' });
    await expectTree('the microphone muted', (r) => r.buttons.includes(micLabels.muted) && !r.buttons.includes(micLabels.unmuted));
    await server.send(channel, { op: 'mute' });
    await expectTree('the microphone on', (r) => r.buttons.includes(micLabels.unmuted));
  }
}

// Starts the observer as the host does, on the desktop's session, and waits for the call.
async function observe(platform, first) {
  const observer = startObserver(['--platform', platform], { env: desktop.env });
  await observer.waitFor(
    (s) => s.exit !== null || (s.events.length > 0 && s.events[0] !== READY) || first.every((e) => s.events.some((got) => JSON.stringify(got) === JSON.stringify(e))),
    WAIT_MS,
    `the first reports ${JSON.stringify(first)}`,
  );
  assert.equal(observer.state.events[0], READY, `the observer did not start: ${JSON.stringify(observer.state.events)}`);
  return observer;
}

// The observer reads a page node by node, so a poll that runs while the page changes can see some
// tiles before the change and others after it. Each tile still gets its edge once, but edges of
// different tiles may come in another order or one poll apart: edges are compared as sets.
const key = (e) => JSON.stringify(e);
const sorted = (list) => list.map(key).sort();
const hasAll = (events, expected) => expected.every((e) => events.some((got) => key(got) === key(e)));

// Sends a page command and waits until the observer has written every line of `expected`. With
// `settle` (the default), two more polls follow, after which the speaking edges written since
// the command must be exactly those of `expected`. Without it, the step returns as soon as the
// last line has come, at the end of a poll: the moment massFlip needs.
async function step(observer, channel, command, expected, { settle = true } = {}) {
  const mark = observer.state.events.length;
  await server.send(channel, command);
  await observer.waitFor((s) => hasAll(s.events.slice(mark), expected), WAIT_MS, `${key(expected)} after ${key(command)}`);
  if (!settle) return;
  await sleep(1300);
  assert.deepEqual(sorted(edges(observer.state.events.slice(mark))), sorted(edges(expected)), `edges after ${key(command)}`);
}

// A mass flip: every tile lights up, each poll logs the masked names, and no edge is written;
// then `then` ends it, with the edges `expected`. A poll that saw only part of the flip would not
// mask it, so both changes are timed between polls: the flip is sent right after a step without
// settling (so just after a poll), and `then` half-way between polls, timed from the masked log
// lines (each written at the end of a poll).
async function massFlip(observer, channel, { masked, then, expected }) {
  const mark = observer.state.events.length;
  const logMark = observer.state.logs.length;
  await server.send(channel, { op: 'massFlip' });
  const line = `mass-speaking batch masked (${masked.length} names): ${masked.join(', ')}`;
  const seenAt = [];
  await observer.waitFor(
    (s) => {
      const count = s.logs.slice(logMark).filter((l) => l.endsWith(line)).length;
      while (seenAt.length < count) seenAt.push(Date.now());
      return count >= 2;
    },
    WAIT_MS,
    'two polls masking the mass flip',
  );
  assert.deepEqual(edges(observer.state.events.slice(mark)), [], 'no edge for a masked mass flip');
  const period = seenAt[1] - seenAt[0];
  await sleep(Math.max(0, seenAt[1] + period / 2 - 25 - Date.now()));
  await step(observer, channel, then, expected);
}

// Ends the call with `end()` and waits for the observer to report the window gone.
async function callEnds(observer, end, expected) {
  const mark = observer.state.events.length;
  await end();
  await observer.waitFor((s) => hasAll(s.events.slice(mark), expected), WAIT_MS, `${key(expected)} once the call has gone`);
}

describe('slack-huddle in a Chromium named slack', () => {
  const micLabels = { muted: 'Unmute microphone', unmuted: 'Mute microphone' };

  it('shows the huddle grid as the reader finds it, following the page script', TEST_OPTIONS, () =>
    withCall('slack-huddle', async (call) => {
      assert.equal(executableName(call.browser.pid), 'slack');
      const read = await readCall(desktop, call.browser, 'slack-huddle');
      assert.deepEqual(read.windows, ['Huddle: #design - Slack']);
      assert.deepEqual(names(read), PEOPLE);
      assert.deepEqual(
        read.tiles.map((t) => t.node.attributes.id),
        ['ana-lima', 'ben-okafor', 'chloe-martin', 'dev-patel'].map((s) => `huddle-grid-gridcell-${s}`),
      );
      assert.ok(read.buttons.includes(micLabels.unmuted));
      await pageFollowsCommands('slack-huddle', call, { micLabels });
    }),
  );

  it('reports tiles, speakers, a masked mass flip, the microphone and the window going', TEST_OPTIONS, () =>
    withCall('slack-huddle', async ({ browser, channel }) => {
      const observer = await observe('slack-huddle', [{ callWindowVisible: true }, { selfMuted: false }, { count: 4 }]);
      try {
        await step(observer, channel, { op: 'speaking', names: [ANA] }, [{ name: ANA, speaking: true }]);
        await step(
          observer,
          channel,
          { op: 'speaking', names: [BEN] },
          [
            { name: ANA, speaking: false },
            { name: BEN, speaking: true },
          ],
          { settle: false },
        );
        await massFlip(observer, channel, {
          masked: PEOPLE,
          then: { op: 'speaking', names: [CHLOE] },
          expected: [
            { name: BEN, speaking: false },
            { name: CHLOE, speaking: true },
          ],
        });
        await step(observer, channel, { op: 'mute', muted: true }, [{ selfMuted: true }]);
        await step(observer, channel, { op: 'mute', muted: false }, [{ selfMuted: false }]);
        await step(observer, channel, { op: 'addTile', name: EVE }, [{ count: 5 }]);
        await step(observer, channel, { op: 'speaking', names: [DEV] }, [
          { name: CHLOE, speaking: false },
          { name: DEV, speaking: true },
        ]);
        // A speaker whose tile goes is reported as stopped.
        await step(observer, channel, { op: 'removeTile', name: DEV }, [{ count: 4 }, { name: DEV, speaking: false }]);
        // Closing the huddle window ends the application.
        await callEnds(observer, () => server.send(channel, { op: 'close' }), [{ selfMuted: null }, { callWindowVisible: false }]);
        assert.equal(browser.running(), false);
      } finally {
        await observer.stop();
      }
    }),
  );
});

describe('google-meet in a Chromium tab', () => {
  const micLabels = { muted: 'Turn on microphone (ctrl + d)', unmuted: 'Turn off microphone (ctrl + d)' };

  it('shows the tiles, the own tile and the microphone as the reader finds them', TEST_OPTIONS, () =>
    withCall('google-meet', async (call) => {
      assert.equal(executableName(call.browser.pid), 'chromium');
      const read = await readCall(desktop, call.browser, 'google-meet');
      assert.equal(read.windows[0], 'Meet - abc-defg-hij - Chromium');
      // "You" on the own tile is no name.
      assert.deepEqual(names(read), PEOPLE);
      const controls = (tile) => readButtons(tile.node);
      assert.deepEqual(controls(read.tiles[0]), ['Reframe', 'Backgrounds and effects']);
      assert.deepEqual(controls(read.tiles[1]), [`Pin ${BEN} to your main screen`]);
      assert.ok(read.buttons.includes(micLabels.unmuted));
      await pageFollowsCommands('google-meet', call, { micLabels });
    }),
  );

  it('generates the benchmark page: 49 tiles of 20 exposed nodes', TEST_OPTIONS, () =>
    withCall(
      'google-meet',
      async ({ browser }) => {
        const read = await waitForCall(desktop, browser, 'google-meet', (r) => r.tiles.length === 49, 'all 49 tiles');
        const count = (node) => 1 + (node.children ?? []).reduce((sum, c) => sum + count(c), 0);
        assert.deepEqual([...new Set(read.tiles.map((t) => count(t.node)))], [20]);
        assert.equal(new Set(names(read)).size, 49);
        assert.equal(read.tiles[0].name, ANA);
      },
      { channel: 'meet-bench', query: { names: '', tiles: 49, nodes: 20 } },
    ),
  );

  it('reports the own name, tiles, speakers, a masked mass flip, the microphone and the tab closing', TEST_OPTIONS, () =>
    withCall('google-meet', async ({ browser, channel }) => {
      const observer = await observe('google-meet', [{ callWindowVisible: true }, { selfName: ANA }, { selfMuted: false }, { count: 4 }]);
      try {
        assert.equal(observer.state.events.filter((e) => e.selfName).length, 1);
        await step(observer, channel, { op: 'speaking', names: [BEN] }, [{ name: BEN, speaking: true }], { settle: false });
        await massFlip(observer, channel, {
          masked: PEOPLE,
          then: { op: 'speaking', names: [CHLOE] },
          expected: [
            { name: BEN, speaking: false },
            { name: CHLOE, speaking: true },
          ],
        });
        await step(observer, channel, { op: 'mute' }, [{ selfMuted: true }]);
        await step(observer, channel, { op: 'speaking', names: [] }, [{ name: CHLOE, speaking: false }]);
        // The browser keeps running with its other tab; the call window is no longer showing.
        await callEnds(observer, () => server.send(channel, { op: 'close' }), [{ callWindowVisible: false }, { selfMuted: null }]);
        assert.equal(browser.running(), true);
      } finally {
        await observer.stop();
      }
    }),
  );
});

describe('teams in a Chromium named teams-for-linux', () => {
  it('shows the menu-item tiles as the reader finds them, following the page script', TEST_OPTIONS, () =>
    withCall('teams', async (call) => {
      assert.equal(executableName(call.browser.pid), 'teams-for-linux');
      const read = await readCall(desktop, call.browser, 'teams');
      assert.deepEqual(read.windows, ['Meeting with Ana Lima | Microsoft Teams']);
      // The meeting's own menu items carry no background element and are no tiles.
      assert.deepEqual(names(read), PEOPLE);
      await pageFollowsCommands('teams', call, {});
    }),
  );

  it('reports tiles, speakers, a masked mass flip and the window going', TEST_OPTIONS, () =>
    withCall('teams', async ({ browser, channel }) => {
      const observer = await observe('teams', [{ callWindowVisible: true }, { count: 4 }]);
      try {
        await step(
          observer,
          channel,
          { op: 'speaking', names: [ANA, DEV] },
          [
            { name: ANA, speaking: true },
            { name: DEV, speaking: true },
          ],
          { settle: false },
        );
        await massFlip(observer, channel, {
          masked: PEOPLE,
          then: { op: 'speaking', names: [BEN] },
          expected: [
            { name: ANA, speaking: false },
            { name: BEN, speaking: true },
            { name: DEV, speaking: false },
          ],
        });
        await step(observer, channel, { op: 'addTile', name: EVE }, [{ count: 5 }]);
        await step(observer, channel, { op: 'removeTile', name: BEN }, [{ count: 4 }, { name: BEN, speaking: false }]);
        await callEnds(observer, () => server.send(channel, { op: 'close' }), [{ callWindowVisible: false }]);
        assert.equal(browser.running(), false);
        // The reader has no microphone state for this platform.
        assert.deepEqual(observer.state.events.filter((e) => typeof e === 'object' && 'selfMuted' in e), []);
      } finally {
        await observer.stop();
      }
    }),
  );
});

// The names of the push buttons below `node`.
function readButtons(node) {
  const out = [];
  const walk = (n) => {
    if (n.role === 'push button') out.push(n.name);
    for (const c of n.children ?? []) walk(c);
  };
  walk(node);
  return out;
}
