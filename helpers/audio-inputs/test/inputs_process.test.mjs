// orvix-audio-inputs as the host runs it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { audioDesktop } from '../../../platform/sim/js/audio.mjs';
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';

describe('orvix-audio-inputs', () => {
  it('prints one JSON line and exits 0', async () => {
    const desktop = tempDesktop(
      audioDesktop({
        mics: [
          { id: 40, uid: 'usb-1', name: 'USB "Pro" Mic' },
          { id: 41, uid: 'BuiltInMicrophoneDevice', name: 'MacBook Microphone', transport: 'bltn', lidSide: true },
          { id: 42, uid: 'bt', name: 'Casque Bluetooth \u00e9', transport: 'blea' },
        ],
        defaultInput: 42,
        lidClosed: true,
      }),
    );
    try {
      const p = startProcess('orvix-audio-inputs', [], { desktop: desktop.path });
      p.closeInput();
      assert.deepEqual(await p.exited, { code: 0, signal: null });
      assert.equal(p.state.lines.length, 1);
      assert.deepEqual(JSON.parse(p.state.lines[0]), {
        devices: [
          { id: 'usb-1', name: 'USB "Pro" Mic', transport: 'non-bluetooth', kind: 'wired', lidSide: false, isDefault: false },
          { id: 'BuiltInMicrophoneDevice', name: 'MacBook Microphone', transport: 'non-bluetooth', kind: 'built-in', lidSide: true, isDefault: false },
          { id: 'bt', name: 'Casque Bluetooth \u00e9', transport: 'bluetooth', kind: 'bluetooth', lidSide: false, isDefault: true },
        ],
        lidClosed: true,
      });
    } finally {
      desktop.remove();
    }
  });
});
