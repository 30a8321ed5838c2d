// Opening a fixture call in the right Chromium on a private desktop, and reading the call back
// from the accessibility tree (scripts/lib/desktop.mjs) by the rules the observer's readers use.
import { readlinkSync } from 'node:fs';
import { basename } from 'node:path';

import { accessibilityTree, findNodes, startChromium, waitFor } from '../../../scripts/lib/desktop.mjs';
import { SPEAKING_CLASS, TILE_CLASS } from './meet-page.mjs';

export const PEOPLE = ['Ana Lima', 'Ben Okafor', 'Chloé Martin', 'Dev Patel'];

// How each platform's call is shown: the page, and the Chromium it runs in. Slack and Teams are
// applications built on Chromium, so their pages run in an application window of a Chromium
// whose executable carries the application's name; Meet is a tab of the browser, with a second
// tab behind it so that closing the call leaves the browser running.
export const CALLS = {
  'slack-huddle': { page: 'slack.html', chromium: { app: true, executableName: 'slack' } },
  'google-meet': { page: 'meet.html', query: { names: PEOPLE.join(',') }, chromium: { urls: ['about:blank'] } },
  teams: { page: 'teams.html', chromium: { app: true, executableName: 'teams-for-linux' } },
};

let opened = 0;

// Starts the platform's call page in its Chromium and waits until the page's driver runs and the
// page's tiles are in the accessibility tree. `query` adds to the page's query. Each call gets a
// channel of its own (a page asks for every command its channel ever had).
export async function openCall(desktop, server, platform, { channel = `${platform}-${++opened}`, query = {} } = {}) {
  const call = CALLS[platform];
  const url = server.url(call.page, { channel, ...call.query, ...query });
  const browser = await startChromium(desktop.env, url, call.chromium);
  try {
    await server.waitForPage(channel);
    await waitForCall(desktop, browser, platform, (read) => read.tiles.length > 0, 'the call in the accessibility tree');
  } catch (err) {
    await browser.stop();
    throw new Error(`${err.message}; Chromium said: ${browser.stderr().slice(-2000)}`);
  }
  return { browser, channel };
}

// The file name of a process's executable (links resolved, as the observer reads it).
export const executableName = (pid) => basename(readlinkSync(`/proc/${pid}/exe`));

const tokens = (node) => (node.attributes?.class ?? '').split(/\s+/).filter(Boolean);
const hasLetter = (text) => /\p{L}/u.test(text);
// The first static text below `node` (depth first) that `accept` takes.
const firstText = (node, accept) => findNodes(node, (n) => n.role === 'static' && accept(n.name))[0]?.name ?? null;

// Tiles as each reader finds them: [{ name, speaking, node }].
const READERS = {
  'slack-huddle': (doc) =>
    findNodes(doc, (n) => (n.attributes?.id ?? '').startsWith('huddle-grid-gridcell-')).map((cell) => ({
      node: cell,
      name: firstText(cell, (t) => t !== 'Audio' && t !== 'Video' && hasLetter(t)),
      speaking: findNodes(cell, (n) => (n.attributes?.class ?? '').includes('overlay--active_speaker')).length > 0,
    })),
  'google-meet': (doc) =>
    outermost(doc, (n) => tokens(n).includes(TILE_CLASS)).map((tile) => ({
      node: tile,
      name: firstText(tile, (t) => t !== 'You' && hasLetter(t)),
      speaking: findNodes(tile, (n) => tokens(n).includes(SPEAKING_CLASS)).length > 0,
    })),
  teams: (doc) =>
    outermost(doc, (n) => n.role === 'menu item' && findNodes(n, (m) => tokens(m).some((t) => t.startsWith('bkg_') || t === 'vdi-occlusion')).length > 0).map(
      (tile) => ({
        node: tile,
        name: firstText(tile, hasLetter),
        speaking: findNodes(tile, (n) => tokens(n).includes('vdi-frame-occlusion')).length > 0,
      }),
    ),
};

// Nodes that match, without looking inside a match.
function outermost(tree, match, out = []) {
  for (const n of Array.isArray(tree) ? tree : [tree]) {
    if (match(n)) out.push(n);
    else if (n.children) outermost(n.children, match, out);
  }
  return out;
}

// The browser's call as the accessibility tree shows it now: its windows' titles, the page's
// tiles, the names of its push buttons; null while the page is not in the tree.
export async function readCall(desktop, browser, platform) {
  const app = (await accessibilityTree(desktop.env)).find((a) => a.pid === browser.pid);
  if (!app) return null;
  // A tab in the background (Meet's blank second tab) has a document too, without content.
  const doc = findNodes(app, (n) => n.role === 'document web' && n.children?.length > 0)[0];
  if (!doc) return null;
  return {
    windows: app.children.filter((n) => n.role === 'frame').map((n) => n.name),
    tiles: READERS[platform](doc),
    buttons: findNodes(doc, (n) => n.role === 'push button').map((n) => n.name),
  };
}

// Waits until the tree shows what `check(read)` accepts, and returns that reading.
export function waitForCall(desktop, browser, platform, check, what, timeoutMs = 30000) {
  return waitFor(
    what,
    async () => {
      const read = await readCall(desktop, browser, platform);
      return read && check(read) ? read : null;
    },
    timeoutMs,
  );
}
