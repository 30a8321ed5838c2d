// Latency of the media remote's "pause" and "resume" against a real player: the time from writing
// the command to reading its done line (two MPRIS queries of the bus and the command), and the time
// until mpv reports the new PlaybackStatus. mpv with its MPRIS plugin plays a tone to a null audio
// output on a private session bus; with --players N, N-1 more paused players sit on the bus.
// Run: node bench/media_remote_latency.mjs [rounds] [--players N]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

import { startBus } from '../scripts/lib/dbus.mjs';
import { playersMissing, startMediaRemote, startMpv, toneFile } from '../helpers/media-remote/lib/media.mjs';

const args = process.argv.slice(2);
const playersAt = args.indexOf('--players');
const playerCount = playersAt >= 0 ? Number(args.splice(playersAt, 2)[1]) : 1;
const rounds = Number(args[0] ?? 30);

const missing = playersMissing();
if (missing) {
  console.log(`media_remote_latency: skipped: ${missing}`);
  process.exit(0);
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
};

const bus = await startBus();
const dir = mkdtempSync(join(tmpdir(), 'orvix-media-bench-'));
const players = [];
let host;
try {
  const tone = toneFile(dir);
  for (let i = 1; i < playerCount; i++) players.push(await startMpv(bus.env, tone, { paused: true }));
  const mpv = await startMpv(bus.env, tone);
  players.push(mpv);
  host = await startMediaRemote({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  const answer = { pause: [], resume: [] };
  const status = { pause: [], resume: [] };
  for (let i = 0; i < rounds; i++) {
    for (const [word, expected, state] of [['pause', 'paused', 'Paused'], ['resume', 'resumed', 'Playing']]) {
      const start = performance.now();
      const reply = await host.command(word);
      answer[word].push(performance.now() - start);
      if (reply.result !== expected) throw new Error(`"${word}" answered ${JSON.stringify(reply)}`);
      await mpv.waitForStatus(state);
      status[word].push(performance.now() - start);
    }
  }
  console.log(`media_remote_latency: ${rounds} rounds, ${playerCount} player(s) on the bus`);
  for (const word of ['pause', 'resume']) {
    console.log(`  ${word.padEnd(6)} answer: ${stats(answer[word])}`);
    console.log(`  ${word.padEnd(6)} player status seen (polled every 50 ms): ${stats(status[word])}`);
  }
} finally {
  await host?.dispose();
  for (const p of players) await p.stop().catch(() => {});
  await bus.stop();
  rmSync(dir, { recursive: true, force: true });
}
