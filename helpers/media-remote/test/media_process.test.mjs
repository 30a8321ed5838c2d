// The media remote as the host runs it (the loader program serving the library's protocol) on a
// stand-in desktop's now-playing service, whose file the test rewrites to play the user's part.
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { sleep, startProcess } from '../../../scripts/lib/process.mjs';
import { READY, startMediaRemote } from '../lib/media.mjs';

// The stand-in re-reads its file within a few tens of milliseconds.
const SETTLE_MS = 300;

const player = (bundle, state, more = {}) => ({ bundle, state, ...more });
const nowPlaying = (players, more = {}) => ({ nowPlaying: { players, sendLog: 'sent.jsonl', ...more } });

async function withRemote(doc, fn, { env } = {}) {
  const desktop = tempDesktop(doc);
  const host = await startMediaRemote({ desktop: desktop.path, env });
  const sent = () => {
    const log = join(desktop.dir, 'sent.jsonl');
    return existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  const change = async (next) => {
    desktop.write(next);
    await sleep(SETTLE_MS);
  };
  try {
    await fn({ host, sent, change });
  } finally {
    await host.dispose();
    desktop.remove();
  }
}

test('commands are whole lines matched exactly; each line gets exactly one answer', async () => {
  await withRemote(nowPlaying([player('com.example.Music', 'playing')]), async ({ host, sent }) => {
    const long = `${'x'.repeat(70)}pause${'y'.repeat(200)}`;
    for (const line of ['Pause', 'pause ', ' pause', 'PAUSE', '', 'resume!', 'exit now', long, `pause\r${'z'.repeat(60)}`]) {
      assert.deepEqual(await host.command(line), { result: 'unknown-command' }, JSON.stringify(line));
    }
    // The long line left nothing behind: the next answer belongs to the next command.
    assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' });
    assert.deepEqual(await host.command('pause\r'), { result: 'paused', bundleId: 'com.example.Music' });
    assert.deepEqual(sent(), [{ command: 'pause', bundle: 'com.example.Music', ok: true }]);
    assert.deepEqual(host.unread(), []);
  });
});

test('pause answers', async () => {
  const cases = [
    { name: 'nothing plays', doc: nowPlaying([]), answer: { result: 'not-playing' } },
    { name: 'paused player', doc: nowPlaying([player('com.example.Music', 'paused')]), answer: { result: 'not-playing', bundleId: 'com.example.Music' } },
    { name: 'excluded (case-insensitive)', doc: nowPlaying([player('com.Example.Music', 'playing')]), excluded: ' COM.EXAMPLE.MUSIC \n\nother',
      answer: { result: 'excluded', bundleId: 'com.Example.Music' } },
    { name: 'excluded through the parent', doc: nowPlaying([player('web.player', 'playing', { parent: 'org.Browser' })]), excluded: 'org.browser',
      answer: { result: 'excluded', bundleId: 'web.player' } },
    { name: 'send fails', doc: nowPlaying([player('com.example.Music', 'playing', { sendFails: true })]),
      answer: { result: 'failed', bundleId: 'com.example.Music' }, sends: 1 },
    { name: 'service never answers', doc: nowPlaying([player('com.example.Music', 'playing')], { client: 'never' }), answer: { result: 'unknown' } },
    { name: 'service answers too late', doc: nowPlaying([player('com.example.Music', 'playing')], { isPlaying: 600 }), answer: { result: 'unknown' } },
  ];
  for (const c of cases) {
    await withRemote(c.doc, async ({ host, sent }) => {
      assert.deepEqual(await host.command('pause'), c.answer, c.name);
      assert.equal(sent().length, c.sends ?? 0, c.name);
      // Nothing was paused, so nothing is resumed.
      assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' }, c.name);
    }, { env: { ORVIX_MEDIA_EXCLUDED_BUNDLES: c.excluded ?? '' } });
  }
});

test('resume answers after the user changed things', async () => {
  const music = player('com.example.Music', 'playing', { identity: ':1.10' });
  const cases = [
    { name: 'still paused', after: null, answer: { result: 'resumed', bundleId: 'com.example.Music' }, plays: 1 },
    { name: 'resumed by hand', after: nowPlaying([music]), answer: { result: 'already-playing', bundleId: 'com.example.Music' } },
    { name: 'another application started',
      after: nowPlaying([{ ...music, state: 'paused' }, player('com.example.Video', 'playing')]),
      answer: { result: 'changed-app', bundleId: 'com.example.Video' } },
    { name: 'another process of the same application',
      after: nowPlaying([{ ...music, state: 'paused', identity: ':1.99' }]),
      answer: { result: 'changed-app', bundleId: 'com.example.Music' } },
    { name: 'service stops answering', after: nowPlaying([{ ...music, state: 'paused' }], { isPlaying: 'never' }),
      answer: { result: 'unknown', bundleId: 'com.example.Music' } },
  ];
  for (const c of cases) {
    await withRemote(nowPlaying([music]), async ({ host, sent, change }) => {
      assert.deepEqual(await host.command('pause'), { result: 'paused', bundleId: 'com.example.Music' }, c.name);
      if (c.after) await change(c.after);
      assert.deepEqual(await host.command('resume'), c.answer, c.name);
      assert.deepEqual(await host.command('resume'), { result: 'nothing-paused' }, c.name);
      assert.equal(sent().filter((s) => s.command === 'play').length, c.plays ?? 0, c.name);
    });
  }
});

test('end of input and "exit" resume what was paused, silently', async () => {
  for (const end of ['close', 'exit']) {
    await withRemote(nowPlaying([player('com.example.Music', 'playing')]), async ({ host, sent }) => {
      assert.equal((await host.command('pause')).result, 'paused');
      if (end === 'close') host.closeInput();
      else host.send('exit');
      assert.equal((await host.exited).code, 0);
      assert.deepEqual(host.unread(), [], end);
      assert.deepEqual(sent().map((s) => s.command), ['pause', 'play'], end);
    });
  }
});

test('an unavailable service: a message on standard error and no readiness line', async () => {
  const desktop = tempDesktop({ nowPlaying: { available: false } });
  const host = startProcess('orvix-media-remote-host', [], { desktop: desktop.path });
  try {
    const { code } = await host.exited;
    assert.equal(code, 0);
    assert.equal(host.state.lines.includes(READY), false);
    assert.deepEqual(host.state.logs, ['orvix-media-remote: MediaRemote unavailable']);
  } finally {
    desktop.remove();
  }
});
