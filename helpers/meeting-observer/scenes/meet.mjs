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
