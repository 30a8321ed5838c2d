// Stand-in Google Meet calls in a Chromium browser.

export function meetTile(name, { speaking = false, controls = [], classes = [] } = {}) {
  return {
    AXRole: 'AXGroup',
    AXDOMClassList: ['oZRSLe', 'tile'],
    children: [
      ...controls.map((d) => ({ AXRole: 'AXButton', AXDescription: d })),
      { AXRole: 'AXStaticText', AXValue: name },
      { AXRole: 'AXGroup', AXDOMClassList: ['inner', ...classes, ...(speaking ? ['kssMZb'] : [])] },
    ],
  };
}

// One Chrome window showing a Meet call with these tiles.
export function meetDesktop({ tiles = [], muted = false, title = 'Meet - abc-defg-hij', pid = 777, extra = {} } = {}) {
  const page = {
    AXRole: 'AXWebArea',
    AXDOMClassList: ['meet'],
    children: [
      { AXRole: 'AXGroup', children: tiles },
      { AXRole: 'AXButton', AXDescription: muted ? 'Turn on microphone (\u2318 + d)' : 'Turn off microphone (\u2318 + d)' },
    ],
  };
  return {
    trusted: true,
    applications: [
      { pid, bundleId: 'com.google.Chrome', name: 'Google Chrome', windows: [{ AXRole: 'AXWindow', AXTitle: title, AXSize: { size: [1280, 800] }, children: [page] }] },
    ],
    ...extra,
  };
}

// The user's own tile shows "Reframe"; other people's tiles offer pinning.
export const ownTile = (name, options = {}) => meetTile(name, { ...options, controls: ['Reframe', 'Backgrounds and effects'] });
export const otherTile = (name, options = {}) => meetTile(name, { ...options, controls: [`Pin ${name} to your main screen`] });

// The demo's Google Meet call: you (Ana) and three others.
export function meetScene() {
  const tiles = (speaking = [], muted = false) =>
    meetDesktop({
      muted,
      tiles: [
        ownTile('Ana Lima', { speaking: speaking.includes('Ana Lima') }),
        ...['Ben Okafor', 'Chloé Martin', 'Dev Patel'].map((n) => otherTile(n, { speaking: speaking.includes(n) })),
      ],
    });
  return [
    { say: 'You join a Google Meet call in Chrome', desktop: tiles() },
    { say: 'Ben speaks', desktop: tiles(['Ben Okafor']) },
    { say: 'Every tile lights up at once for a moment', desktop: tiles(['Ana Lima', 'Ben Okafor', 'Chloé Martin', 'Dev Patel']) },
    { say: 'Chloé takes over', desktop: tiles(['Chloé Martin']) },
    { say: 'You mute yourself', desktop: tiles([], true) },
    { say: 'You close the tab', desktop: { trusted: true, applications: [] } },
  ];
}

// A Meet page whose speaking class the observer does not know ("q7Talk" instead of the default):
// nobody is ever seen speaking, so the observer ranks the classes that move between people.
export function unknownSpeakerClassScene() {
  const page = (speaker) =>
    meetDesktop({
      tiles: ['Ana Lima', 'Ben Okafor', 'Chloé Martin'].map((n, i) =>
        (i === 0 ? ownTile : otherTile)(n, { classes: n === speaker ? ['q7Talk'] : [] }),
      ),
    });
  const frames = ['Ben Okafor', 'Chloé Martin', 'Ben Okafor', 'Ana Lima', 'Chloé Martin'].map(page);
  return [
    { say: 'Participants talk in turn on a page with an unfamiliar speaker class (about 30 s)', frames, everyMs: 700, ms: 32000 },
    { say: 'Call over', desktop: { trusted: true, applications: [] } },
  ];
}
