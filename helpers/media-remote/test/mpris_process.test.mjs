// The media remote against real players: mpv with its MPRIS plugin, playing a tone to a null audio
// output, on a private D-Bus session bus.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startBus } from '../../../scripts/lib/dbus.mjs';
import { fakePlayerMissing, nameOwner, playersMissing, startFakePlayer, startMediaRemote, startMpv, toneFile } from '../lib/media.mjs';

// scripts/setup.sh installs the players: a missing one is a failure, never a skipped test.
const missing = playersMissing() || fakePlayerMissing();
let bus;
let dir;
let tone;

before(async () => {
  if (missing) throw new Error(missing);
  bus = await startBus();
  dir = mkdtempSync(join(tmpdir(), 'orvix-media-'));
  tone = toneFile(dir);
});

after(async () => {
  await bus?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Runs `fn` with the media remote on the private bus and stops every player it started.
async function scene(fn, { env = {} } = {}) {
  const players = [];
  const play = async (options) => {
    const p = await startMpv(bus.env, tone, options);
    players.push(p);
    return p;
  };
  const host = await startMediaRemote({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address, ...env } });
  try {
    await fn({ host, play });
  } finally {
    await host.dispose();
    for (const p of players) await p.stop();
  }
}

test('no session bus: the service is unavailable', async () => {
  const { startProcess } = await import('../../../scripts/lib/process.mjs');
  const host = startProcess('orvix-media-remote-host', [], {
    env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}` },
  });
  const { code } = await host.exited;
  assert.equal(code, 0);
  assert.deepEqual(host.state.logs, ['orvix-media-remote: MediaRemote unavailable']);
  assert.deepEqual(host.state.lines, []);
});

test('pause and resume mpv; nothing playing; nothing paused', async () => {
  await scene(async ({ host, play }) => {
    assert.deepEqual(await host.command('pause'), { result: 'not-playing' });
    assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' });
    const mpv = await play();
    assert.deepEqual(await host.command('pause'), { result: 'paused', bundleId: 'mpv' });
    await mpv.waitForStatus('Paused');
    // A paused player is the now-playing one, but it does not play.
    assert.deepEqual(await host.command('pause'), { result: 'not-playing', bundleId: 'mpv' });
    assert.deepEqual(await host.command('resume'), { result: 'resumed', bundleId: 'mpv' });
    await mpv.waitForStatus('Playing');
    assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' });
  });
});

test('resumed by hand: already-playing', async () => {
  await scene(async ({ host, play }) => {
    const mpv = await play();
    assert.equal((await host.command('pause')).result, 'paused');
    await mpv.waitForStatus('Paused');
    await mpv.call('Play');
    await mpv.waitForStatus('Playing');
    assert.deepEqual(await host.command('resume'), { result: 'already-playing', bundleId: 'mpv' });
  });
});

test('a second player started meanwhile: changed-app, and neither player is touched', async () => {
  await scene(async ({ host, play }) => {
    const first = await play();
    assert.equal((await host.command('pause')).result, 'paused');
    await first.waitForStatus('Paused');
    const second = await play();
    assert.notEqual(second.name, first.name); // org.mpris.MediaPlayer2.mpv.instance<pid>
    assert.deepEqual(await host.command('resume'), { result: 'changed-app', bundleId: 'mpv' });
    assert.equal(await first.status(), 'Paused');
    assert.equal(await second.status(), 'Playing');
    // The newest player is the now-playing one; pausing it leaves the other alone.
    assert.deepEqual(await host.command('pause'), { result: 'paused', bundleId: 'mpv' });
    await second.waitForStatus('Paused');
    assert.equal(await first.status(), 'Paused');
  });
});

test('another process took the player\'s name: changed-app, and it is not played', async () => {
  await scene(async ({ host, play }) => {
    const first = await play();
    const firstOwner = await nameOwner(bus.env, first.name);
    assert.equal((await host.command('pause')).result, 'paused');
    await first.stop();
    const successor = await play({ paused: true });
    assert.equal(successor.name, first.name);
    assert.notEqual(await nameOwner(bus.env, successor.name), firstOwner);
    assert.deepEqual(await host.command('resume'), { result: 'changed-app', bundleId: 'mpv' });
    assert.equal(await successor.status(), 'Paused');
  });
});

test('excluded bundles are matched case-insensitively and never paused', async () => {
  await scene(async ({ host, play }) => {
    const mpv = await play();
    assert.deepEqual(await host.command('pause'), { result: 'excluded', bundleId: 'mpv' });
    assert.equal(await mpv.status(), 'Playing');
    assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' });
  }, { env: { ORVIX_MEDIA_EXCLUDED_BUNDLES: 'org.example.other\n  MPV  \n' } });
});

test('end of input resumes the paused player silently', async () => {
  await scene(async ({ host, play }) => {
    const mpv = await play();
    assert.equal((await host.command('pause')).result, 'paused');
    await mpv.waitForStatus('Paused');
    host.closeInput();
    assert.equal((await host.exited).code, 0);
    assert.deepEqual(host.unread(), []);
    await mpv.waitForStatus('Playing');
  });
});

test('bundle and parent from the desktop entry and the bus name; the playing player is chosen', async () => {
  const cases = [
    // A web app under its own desktop entry, served by the browser's player.
    { suffix: 'chromium.instance42', desktopEntry: 'chrome-app-music', answer: { result: 'paused', bundleId: 'chrome-app-music' } },
    { suffix: 'chromium.instance43', desktopEntry: 'chrome-app-music', excluded: 'CHROMIUM', answer: { result: 'excluded', bundleId: 'chrome-app-music' } },
    // No desktop entry: the bus name without its instance part.
    { suffix: 'vlc.instance7', answer: { result: 'paused', bundleId: 'vlc' } },
    // Same application under a reverse-DNS desktop entry: no parent, so excluding "lollypop" does not apply.
    { suffix: 'Lollypop', desktopEntry: 'org.gnome.Lollypop', excluded: 'lollypop', answer: { result: 'paused', bundleId: 'org.gnome.Lollypop' } },
  ];
  for (const c of cases) {
    await scene(async ({ host }) => {
      // A paused player that sorts first by name stays out of the way.
      const idle = await startFakePlayer(bus.env, 'aaa', { desktopEntry: 'idle', status: 'Paused' });
      const player = await startFakePlayer(bus.env, c.suffix, { desktopEntry: c.desktopEntry });
      try {
        assert.deepEqual(await host.command('pause'), c.answer, c.suffix);
        assert.equal(await player.status(), c.answer.result === 'paused' ? 'Paused' : 'Playing', c.suffix);
        assert.equal(await idle.status(), 'Paused');
      } finally {
        await player.stop();
        await idle.stop();
      }
    }, { env: { ORVIX_MEDIA_EXCLUDED_BUNDLES: c.excluded ?? '' } });
  }
});

test('a player that cannot pause: failed', async () => {
  await scene(async ({ host }) => {
    const player = await startFakePlayer(bus.env, 'stubborn', { desktopEntry: 'stubborn', cannotPause: true });
    try {
      assert.deepEqual(await host.command('pause'), { result: 'failed', bundleId: 'stubborn' });
      assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' });
    } finally {
      await player.stop();
    }
  });
});

test('a stuck player: ignored beside a playing one, unknown when it might be the one playing', async () => {
  await scene(async ({ host, play }) => {
    const stuck = await startFakePlayer(bus.env, 'stuck', { desktopEntry: 'stuck', slowMs: 3000 });
    try {
      assert.deepEqual(await host.command('pause'), { result: 'unknown' });
      const mpv = await play();
      assert.deepEqual(await host.command('pause'), { result: 'paused', bundleId: 'mpv' });
      await mpv.waitForStatus('Paused');
    } finally {
      await stuck.stop();
    }
  });
});
