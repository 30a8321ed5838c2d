// Stand-in desktop documents for the audio services: input devices with a tone each, the default
// input, microphone authorization, the lid, and the system output. The C++ tests build the same
// documents (helpers/mic-capture/test/capture_fixture.h).

// mics: [{id, uid, name, transport = 'usb ', rate = 48000, toneHz = 1000, amplitude = 0.5,
// lidSide = false}]
export function audioDesktop({
  mics = [],
  defaultInput,
  authorization = 'authorized',
  lidClosed = false,
  unitErrors = {},
  sliceFrames,
  systemOutput,
} = {}) {
  const objects = [];
  const signals = {};
  for (const m of mics) {
    const properties = {
      'uid /glob': { string: m.uid },
      'lnam/glob': { string: m.name },
      'stm#/inpt': { objects: [m.id * 100] },
      'nsrt/glob': { f64: m.rate ?? 48000 },
    };
    if (m.transport !== null) properties['tran/glob'] = { u32: m.transport ?? 'usb ' };
    if (m.lidSide) properties['ssrc/inpt'] = { u32: 'imic' };
    objects.push({ id: m.id, properties });
    signals[String(m.id)] = { toneHz: m.toneHz ?? 1000, amplitude: m.amplitude ?? 0.5 };
  }
  const system = { 'dev#/glob': { objects: mics.map((m) => m.id) } };
  if (defaultInput !== undefined) system['dIn /glob'] = { u32: defaultInput };
  objects.push({ id: 1, properties: system });
  const microphone = { authorization, signals, errors: unitErrors };
  if (sliceFrames) microphone.sliceFrames = sliceFrames;
  const doc = { audio: { objects }, microphone, powerRegistry: { AppleClamshellState: lidClosed } };
  if (systemOutput) doc.systemOutput = systemOutput;
  return doc;
}

export const base64 = (text) => Buffer.from(text, 'utf8').toString('base64');
export const candidates = (list) => base64(JSON.stringify(list));

// The samples of a base64 chunk of signed 16-bit little-endian PCM.
export function pcm16(data64) {
  const bytes = Buffer.from(data64, 'base64');
  const samples = new Int16Array(bytes.length >> 1);
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(2 * i);
  return samples;
}

// Frequency (Hz) and RMS (0..1) of a tone in 16-bit samples, after skipping `skip` samples. The
// frequency is the rate over the median distance between rising zero crossings (interpolated), so
// a dropout or glitch here and there does not move it.
export function measureTone(samples, rate = 16000, skip = 1600) {
  const x = samples.subarray(Math.min(skip, samples.length));
  let sum = 0;
  const crossings = [];
  for (let i = 0; i < x.length; i++) {
    sum += (x[i] / 32768) ** 2;
    if (i > 0 && x[i - 1] < 0 && x[i] >= 0) crossings.push(i - 1 + -x[i - 1] / (x[i] - x[i - 1]));
  }
  const periods = crossings.slice(1).map((c, i) => c - crossings[i]).sort((a, b) => a - b);
  const median = periods.length ? periods[periods.length >> 1] : Infinity;
  return { hz: rate / median, rms: Math.sqrt(sum / Math.max(1, x.length)) };
}

// Where a tone of `hz` breaks its phase in 16-bit samples at `rate`: a pure tone satisfies
// x[n+1] + x[n-1] = 2 cos(w) x[n], so a sample missing that by more than `tolerance` of the tone's
// peak `amplitude` (0..1) starts a break (a block lost or given twice, a glitch). `skip` samples
// at each end are not looked at. Answers the index of each break, one per run of bad samples.
export function phaseBreaks(samples, { hz, rate = 16000, amplitude, skip = 160, tolerance = 0.05 }) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  const limit = tolerance * amplitude * 32768;
  const breaks = [];
  let inBreak = false;
  for (let n = skip + 1; n + 1 + skip < samples.length; n++) {
    const bad = Math.abs(samples[n + 1] + samples[n - 1] - k * samples[n]) > limit;
    if (bad && !inBreak) breaks.push(n);
    inBreak = bad;
  }
  return breaks;
}
