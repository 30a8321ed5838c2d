// orvix-remote-audio as the host runs it, against the stand-in desktop's system output.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { measureTone, pcm16 } from '../../../platform/sim/js/audio.mjs';
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { sleep, startProcess } from '../../../scripts/lib/process.mjs';

const READY = '__ORVIX_REMOTE_AUDIO_READY__';
const ERR = '__ORVIX_REMOTE_AUDIO_ERR__';

async function run(systemOutput, body) {
  const desktop = tempDesktop({ systemOutput });
  const remote = startProcess('orvix-remote-audio', [], { desktop: desktop.path });
  try {
    await body(remote, desktop);
  } finally {
    await remote.dispose();
    desktop.remove();
  }
}

describe('orvix-remote-audio', () => {
  it('streams 4096-sample chunks of the system output and stops cleanly on SIGTERM', async () => {
    const tone = { rate: 48000, channels: 2, signal: { toneHz: 1000, amplitude: 0.5 } };
    await run(tone, async (r) => {
      await r.waitFor((s) => s.lines.length >= 4, 10000, 'readiness and three chunks');
      assert.equal(r.state.lines[0], READY);
      const chunks = r.state.lines.slice(1);
      for (const line of chunks) assert.equal(line.length, 10924);
      const samples = Int16Array.from(chunks.flatMap((l) => [...pcm16(l)]));
      const { hz, rms } = measureTone(samples);
      assert.ok(Math.abs(hz - 1000) < 10, `frequency ${hz}`);
      assert.ok(Math.abs(rms - 0.5 / Math.SQRT2) < 0.01, `level ${rms}`);
      r.kill('SIGTERM');
      const count = r.state.lines.length;
      assert.deepEqual(await r.exited, { code: 0, signal: null });
      assert.ok(r.state.lines.length <= count + 1); // at most a chunk already on its way
      assert.deepEqual(r.state.logs, []);
    });
  });

  it('prints nothing while the system plays nothing it delivers', async () => {
    await run({ deliver: false }, async (r) => {
      await sleep(500);
      assert.deepEqual(r.state.lines, []);
      r.kill('SIGTERM');
      assert.deepEqual(await r.exited, { code: 0, signal: null });
    });
  });

  const failures = [
    { name: 'content unavailable', section: { contentError: 'denied' }, line: `${ERR}permission_denied` },
    { name: 'no display', section: { displays: [] }, line: `${ERR}no_display` },
    { name: 'start error', section: { startError: 'The stream failed to start' }, line: `${ERR}stream_error:The stream failed to start` },
    { name: 'unsupported system', section: { supported: false }, line: `${ERR}not_supported` },
  ];
  for (const f of failures) {
    it(`exits 1 after one error line: ${f.name}`, async () => {
      await run(f.section, async (r) => {
        assert.deepEqual(await r.exited, { code: 1, signal: null });
        assert.deepEqual(r.state.lines, [f.line]);
      });
    });
  }

  it('ends with stream_error when the stream stops by itself', async () => {
    const playing = { rate: 44100, channels: 1, signal: { toneHz: 300, amplitude: 0.3 } };
    await run(playing, async (r, desktop) => {
      await r.waitForLine(READY);
      desktop.write({ systemOutput: { ...playing, streamError: 'The display went away' } });
      assert.deepEqual(await r.exited, { code: 1, signal: null });
      assert.equal(r.state.lines.at(-1), `${ERR}stream_error:The display went away`);
    });
  });
});
