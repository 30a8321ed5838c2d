// Stand-in Slack huddles: builders for the desktop file and the demo scene.

export const SLACK_BUNDLE_ID = 'com.tinyspeck.slackmacgap';

export function cell(id, name, speaking = false) {
  return {
    AXRole: 'AXGroup',
    AXDOMIdentifier: `huddle-grid-gridcell-${id}`,
    children: [
      { AXRole: 'AXStaticText', AXValue: name },
      { AXRole: 'AXStaticText', AXValue: 'Video' },
      { AXRole: 'AXGroup', AXDOMClassList: speaking ? ['tile', 'overlay--active_speaker'] : ['tile'] },
    ],
  };
}

// One Slack application showing a huddle. `participants` is a list of [id, name, speaking].
export function slackDesktop({ participants = [], muted = null, title = 'Huddle: #design - Slack', pid = 4242, extra = {} } = {}) {
  const page = {
    AXRole: 'AXWebArea',
    children: [{ AXRole: 'AXGroup', children: participants.map(([id, name, speaking]) => cell(id, name, speaking)) }],
  };
  if (muted !== null) {
    page.children.push({ AXRole: 'AXButton', AXDescription: muted ? 'Unmute microphone' : 'Mute microphone' });
  }
  return {
    trusted: true,
    applications: [
      {
        pid,
        bundleId: SLACK_BUNDLE_ID,
        name: 'Slack',
        windows: [{ AXRole: 'AXWindow', AXTitle: title, children: [page] }],
      },
    ],
    ...extra,
  };
}

// The demo: a short huddle. Each step is a desktop and how long it stays (several polls).
export function huddleScene() {
  const p = (ana, ben, chloe, dev) => [
    ['ana', 'Ana Lima', ana],
    ['ben', 'Ben Okafor', ben],
    ['chloe', 'Chloé Martin', chloe],
    ['dev', 'Dev Patel', dev],
  ];
  return [
    { say: 'No meeting application is running yet', desktop: { trusted: true, applications: [] } },
    { say: 'Ana and Ben join the huddle (you are unmuted)', desktop: slackDesktop({ participants: p(false, false, false, false).slice(0, 2), muted: false }) },
    { say: 'Chloé and Dev join', desktop: slackDesktop({ participants: p(false, false, false, false), muted: false }) },
    { say: 'Ana starts speaking', desktop: slackDesktop({ participants: p(true, false, false, false), muted: false }) },
    { say: 'Ana stops, Ben answers', desktop: slackDesktop({ participants: p(false, true, false, false), muted: false }) },
    { say: 'A rendering glitch lights every tile at once', desktop: slackDesktop({ participants: p(true, true, true, true), muted: false }) },
    { say: 'The glitch is over; Chloé is really speaking', desktop: slackDesktop({ participants: p(false, false, true, false), muted: false }) },
    { say: 'You mute yourself', desktop: slackDesktop({ participants: p(false, false, false, false), muted: true }) },
    { say: 'Dev starts speaking', desktop: slackDesktop({ participants: p(false, false, false, true), muted: true }) },
    { say: 'Dev drops out of the huddle mid-sentence', desktop: slackDesktop({ participants: p(false, false, false, false).slice(0, 3), muted: true }) },
    { say: 'You unmute', desktop: slackDesktop({ participants: p(false, false, false, false).slice(0, 3), muted: false }) },
    { say: 'Slack quits', desktop: { trusted: true, applications: [] } },
  ];
}
