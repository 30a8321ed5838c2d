// Test images for orvix-ocr, rendered here with ImageMagick and the DejaVu fonts: ordinary
// documents (dark text on white) and screenshot-like interface images (dark title bars, filled
// buttons, small grey text), each with the text drawn on it. Shared by the tests, the benchmark and
// the scene.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { withoutPreload } from '../../../scripts/lib/process.mjs';

const FONT = 'DejaVu-Sans';

// ImageMagick 7 is `magick`, 6 is `convert`.
let imagemagick = null;
function convertCommand() {
  if (imagemagick) return imagemagick;
  for (const name of ['magick', 'convert']) {
    try {
      execFileSync(name, ['-version'], { stdio: 'ignore', env: withoutPreload(process.env) });
      imagemagick = name;
      return name;
    } catch {
      // try the next one
    }
  }
  throw new Error('ImageMagick (magick or convert) is not installed');
}

export function runConvert(args) {
  execFileSync(convertCommand(), args, { stdio: ['ignore', 'ignore', 'pipe'], env: withoutPreload(process.env) });
}

// A scene: { width, height, background, items }, items drawn in order:
//   { rect: [x, y, w, h], fill, stroke?, radius? }
//   { text, x, y (baseline), size, color?, font? }
// Returns the text items' strings in reading order (by baseline, then from the left): what a reader
// should find.
export function render(path, scene) {
  const args = ['-size', `${scene.width}x${scene.height}`, `xc:${scene.background ?? 'white'}`];
  const texts = [];
  for (const item of scene.items) {
    if (item.rect) {
      const [x, y, w, h] = item.rect;
      const shape = item.radius
        ? `roundrectangle ${x},${y} ${x + w - 1},${y + h - 1} ${item.radius},${item.radius}`
        : `rectangle ${x},${y} ${x + w - 1},${y + h - 1}`;
      args.push('-fill', item.fill ?? 'none', '-stroke', item.stroke ?? 'none', '-strokewidth', '1', '-draw', shape);
    } else {
      args.push('-stroke', 'none', '-font', item.font ?? FONT, '-pointsize', String(item.size),
        '-fill', item.color ?? 'black', '-annotate', `+${item.x}+${item.y}`, item.text);
      texts.push(item);
    }
  }
  args.push('-alpha', 'off', '-depth', '8', path);
  runConvert(args);
  return texts.sort((a, b) => a.y - b.y || a.x - b.x).map((item) => item.text);
}

// Lines of dark text on white, `size` points, one below the other.
export function documentScene(lines, { size = 24, width = 1000, color = 'black' } = {}) {
  const step = Math.round(size * 1.6);
  return {
    width,
    height: step * lines.length + 2 * size,
    background: 'white',
    items: lines.map((text, i) => ({ text, x: size, y: size + step * (i + 1) - Math.round(size * 0.4), size, color })),
  };
}

// Ordinary documents: paragraphs of body text.
export const DOCUMENTS = [
  [
    'The committee met on Tuesday to review the budget for the coming year.',
    'Most of the discussion concerned the cost of the new laboratory building,',
    'which has risen by almost twelve percent since the first estimate.',
    'A final decision was postponed until the next meeting in March.',
  ],
  [
    'Please bring your identity card and the signed consent form.',
    'Doors open at half past eight; the first session starts at nine.',
    'Coffee and lunch are provided for all registered participants.',
  ],
  [
    'Installation',
    'Download the archive and unpack it into a folder of your choice.',
    'Run the setup program and follow the instructions on the screen.',
    'When the installation has finished, restart the computer once.',
    'The program can then be started from the applications menu.',
  ],
  [
    'Dear Margaret,',
    'Thank you for the lovely flowers you sent after the concert.',
    'We are planning a small dinner on the fourteenth of June',
    'and would be delighted if you and Thomas could join us.',
    'With warm regards, Helen',
  ],
];

// Screenshot-like images: a dark title bar, rows of buttons with small labels, small grey text,
// light-on-dark panels.
export const INTERFACES = [
  {
    width: 760,
    height: 230,
    background: 'white',
    items: [
      { rect: [0, 0, 760, 34], fill: '#2b2b2b' },
      { text: 'Project Atlas - Settings', x: 12, y: 22, size: 13, color: '#e8e8e8' },
      { rect: [16, 54, 86, 26], fill: '#3c3c3c', radius: 4 },
      { text: 'Cancel', x: 36, y: 71, size: 11, color: 'white' },
      { rect: [112, 54, 86, 26], fill: '#0a64d2', radius: 4 },
      { text: 'Save', x: 140, y: 71, size: 11, color: 'white' },
      { rect: [208, 54, 86, 26], fill: '#c62828', radius: 4 },
      { text: 'Delete', x: 231, y: 71, size: 11, color: 'white' },
      { rect: [304, 54, 86, 26], fill: '#2e7d32', radius: 4 },
      { text: 'Publish', x: 323, y: 71, size: 11, color: 'white' },
      { text: 'Last saved five minutes ago by Dana', x: 16, y: 112, size: 10, color: '#6b6b6b' },
      { text: 'Notifications are sent to every member of the workspace.', x: 16, y: 146, size: 12, color: '#202020' },
      { rect: [0, 196, 760, 34], fill: '#1f1f1f' },
      { text: 'Connected', x: 12, y: 218, size: 11, color: '#bdbdbd' },
    ],
  },
  {
    width: 640,
    height: 260,
    background: '#1e1e1e',
    items: [
      { text: 'Inbox', x: 20, y: 40, size: 12, color: '#d4d4d4' },
      { text: 'Drafts', x: 20, y: 70, size: 12, color: '#d4d4d4' },
      { text: 'Archive', x: 20, y: 100, size: 12, color: '#d4d4d4' },
      { text: 'Weekly report is ready', x: 200, y: 40, size: 13, color: '#f0f0f0' },
      { text: 'Open it to see the totals for every region.', x: 200, y: 70, size: 11, color: '#a0a0a0' },
      { rect: [200, 190, 100, 28], fill: '#0a64d2', radius: 5 },
      { text: 'Compose', x: 220, y: 209, size: 12, color: 'white' },
      { rect: [312, 190, 100, 28], fill: '#3a3a3a', radius: 5 },
      { text: 'Refresh', x: 334, y: 209, size: 12, color: '#e0e0e0' },
    ],
  },
  {
    width: 700,
    height: 180,
    background: '#f5f5f5',
    items: [
      { rect: [0, 0, 700, 30], fill: '#333333' },
      { text: 'General', x: 16, y: 20, size: 11, color: '#cccccc' },
      { text: 'Privacy', x: 96, y: 20, size: 11, color: '#cccccc' },
      { text: 'Advanced', x: 170, y: 20, size: 11, color: '#ffffff' },
      { text: 'Send usage statistics', x: 16, y: 64, size: 11, color: '#222222' },
      { text: 'Start when the computer starts', x: 16, y: 92, size: 11, color: '#222222' },
      { rect: [500, 134, 84, 26], fill: '#0a64d2', radius: 4 },
      { text: 'Apply', x: 524, y: 151, size: 11, color: 'white' },
      { rect: [596, 134, 84, 26], fill: '#555555', radius: 4 },
      { text: 'Close', x: 621, y: 151, size: 11, color: 'white' },
    ],
  },
  {
    width: 520,
    height: 200,
    background: 'white',
    items: [
      { rect: [0, 0, 520, 32], fill: '#263238' },
      { text: 'Delete 3 files?', x: 14, y: 21, size: 12, color: 'white' },
      { text: 'The files will be moved to the trash.', x: 14, y: 70, size: 11, color: '#444444' },
      { text: 'You can restore them for thirty days.', x: 14, y: 94, size: 11, color: '#444444' },
      { rect: [300, 150, 90, 28], fill: '#e0e0e0', radius: 4 },
      { text: 'Keep', x: 329, y: 169, size: 11, color: '#111111' },
      { rect: [404, 150, 90, 28], fill: '#b71c1c', radius: 4 },
      { text: 'Delete', x: 428, y: 169, size: 11, color: 'white' },
    ],
  },
  {
    width: 600,
    height: 150,
    background: '#fafafa',
    items: [
      { rect: [0, 0, 600, 24], fill: '#303030' },
      { text: 'File', x: 10, y: 16, size: 10, color: '#f0f0f0' },
      { text: 'Edit', x: 46, y: 16, size: 10, color: '#f0f0f0' },
      { text: 'View', x: 82, y: 16, size: 10, color: '#f0f0f0' },
      { text: 'Window', x: 122, y: 16, size: 10, color: '#f0f0f0' },
      { text: 'Help', x: 176, y: 16, size: 10, color: '#f0f0f0' },
      { text: 'Syncing 12 of 40 items', x: 10, y: 56, size: 9, color: '#333333' },
      { text: 'Version 4.2.1 (build 7781)', x: 10, y: 78, size: 9, color: '#777777' },
      { rect: [0, 126, 600, 24], fill: '#0a64d2' },
      { text: 'Ready', x: 10, y: 142, size: 9, color: 'white' },
      { text: 'Line 18, Column 4', x: 480, y: 142, size: 9, color: 'white' },
    ],
  },
];

// Whitespace (line breaks included) collapsed to one space, ends trimmed.
export const normalizeText = (text) => text.replace(/\s+/gu, ' ').trim();

// Character error rate of `hypothesis` against `reference` (code points, after normalizing both):
// edit distance divided by the reference's length.
export function characterErrorRate(hypothesis, reference) {
  const h = [...normalizeText(hypothesis)];
  const r = [...normalizeText(reference)];
  if (r.length === 0) return h.length === 0 ? 0 : 1;
  let previous = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const current = [i];
    for (let j = 1; j <= h.length; j++) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[h.length] / r.length;
}

// A temporary folder with a remove() that deletes it.
export function tempFolder(prefix = 'orvix-ocr-') {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, file: (name) => join(path, name), remove: () => rmSync(path, { recursive: true, force: true }) };
}

export function writeText(path, text) {
  writeFileSync(path, text);
}
