// The Meet-like call page, generated: the tiles (anchors carrying the tile class), the user's own
// tile with the controls only it shows, the speaking class on a frame inside each tile, and the
// microphone toggle. The tests use a few named tiles; the benchmark a full grid of big tiles.
//
//   meetPageHtml({ names: ['Ana Lima', 'Ben Okafor'] })      // Ana Lima is the user
//   meetPageHtml({ tiles: 49, nodesPerTile: 20 })             // generated names
export const TILE_CLASS = 'oZRSLe';
export const SPEAKING_CLASS = 'kssMZb';
export const MEETING_CODE = 'abc-defg-hij';
export const MIC_MUTED_LABEL = 'Turn on microphone (ctrl + d)';
export const MIC_UNMUTED_LABEL = 'Turn off microphone (ctrl + d)';

const FIRST = ['Ana', 'Ben', 'Chloé', 'Dev', 'Emeka', 'Fatima', 'Goran', 'Hana', 'Ivan', 'Júlia', 'Kenji'];
const LAST = ['Lima', 'Okafor', 'Martin', 'Patel', 'Nowak', 'Haddad', 'Sato', 'Rossi', 'Kowal'];

// `count` distinct names.
export function participantNames(count) {
  const names = [];
  for (let i = 0; names.length < count; i++) {
    const name = `${FIRST[i % FIRST.length]} ${LAST[Math.floor(i / FIRST.length) % LAST.length]}`;
    names.push(i < FIRST.length * LAST.length ? name : `${name} ${Math.floor(i / (FIRST.length * LAST.length)) + 1}`);
  }
  return names;
}

const escapeHtml = (s) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
export const slug = (name) => name.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');

// Exposed nodes of one tile before any filler: the anchor, the frame, the name's box and its
// text, the controls box and one or two controls (own tile: "You" as well).
const BASE_NODES = { own: 8, other: 6 };

// Empty boxes (each exposed, as it has an identifier) nested three deep, as the layers of a real
// tile's video, overlays and badges are.
function filler(prefix, count) {
  let html = '';
  for (let i = 0; i < count; ) {
    const group = Math.min(3, count - i);
    let inner = '';
    for (let d = group - 1; d >= 0; d--) inner = `<div id="${prefix}-l${i + d}" class="P245vb">${inner}</div>`;
    html += inner;
    i += group;
  }
  return html;
}

// One tile. `name` and `id` are written as given (the page's template passes placeholders).
function tileHtml(name, id, { own, nodesPerTile }) {
  const controls = own
    ? '<button class="VfPpkd" aria-label="Reframe"></button><button class="VfPpkd" aria-label="Backgrounds and effects"></button>'
    : `<button class="VfPpkd" aria-label="Pin ${name} to your main screen"></button>`;
  const extra = Math.max(0, nodesPerTile - (own ? BASE_NODES.own : BASE_NODES.other));
  return (
    `<div id="tile-${id}" class="${TILE_CLASS} dkjMxf" data-tile data-name="${name}">` +
    `<div id="frame-${id}" class="knW4sf" data-speaking-target>${filler(`tile-${id}`, extra)}</div>` +
    (own ? '<span class="XEazBc">You</span>' : '') +
    `<div id="name-${id}" class="jKwXVe"><span class="zWGUib">${name}</span></div>` +
    `<div id="controls-${id}" class="VXdfxd">${controls}</div>` +
    '</div>'
  );
}

// The page. `names` (the first is the user) or `tiles` generated names; `nodesPerTile` exposed
// nodes per tile (never fewer than a tile's own structure).
export function meetPageHtml({ names, tiles = 49, nodesPerTile = 20, muted = false, title = `Meet - ${MEETING_CODE}` } = {}) {
  const list = names ?? participantNames(tiles);
  const grid = list
    .map((name, i) => tileHtml(escapeHtml(name), slug(name), { own: i === 0, nodesPerTile }))
    .join('\n');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>${escapeHtml(title)}</title>
<style>
  body { font-family: sans-serif; margin: 0; background: #202124; color: #fff; }
  .grid { display: flex; flex-wrap: wrap; gap: 6px; padding: 6px; }
  .${TILE_CLASS} { position: relative; width: 160px; height: 90px; background: #3c4043; border-radius: 8px; }
  .knW4sf { position: absolute; inset: 0; border-radius: 8px; }
  .${SPEAKING_CLASS} { box-shadow: inset 0 0 0 3px #8ab4f8; }
  .jKwXVe { position: absolute; left: 6px; bottom: 6px; font-size: 12px; }
  .VXdfxd { position: absolute; right: 4px; top: 4px; }
</style>
</head>
<body data-speaking-class="${SPEAKING_CLASS}" data-mic-muted-label="${MIC_MUTED_LABEL}"
      data-mic-unmuted-label="${MIC_UNMUTED_LABEL}" data-muted="${muted}">
<div id="call-grid" class="grid" data-tiles>
${grid}
</div>
<div id="call-controls" class="Tmb7Fd">
  <button id="mic-toggle" class="VfPpkd" data-mic aria-label="${muted ? MIC_MUTED_LABEL : MIC_UNMUTED_LABEL}"></button>
  <button id="leave-call" class="VfPpkd" aria-label="Leave call"></button>
</div>
<template id="tile-template">${tileHtml('__NAME__', '__SLUG__', { own: false, nodesPerTile })}</template>
<script src="driver.js"></script>
</body>
</html>
`;
}
