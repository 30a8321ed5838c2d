// The fixture server: serves the call pages on 127.0.0.1 (a free port) and drives them. Each page
// asks for commands every 50 ms and acknowledges every command it has applied, with its state.
//
//   const server = await startFixtureServer();
//   const url = server.url('meet.html', { channel: 'meet', names: 'Ana Lima,Ben Okafor' });
//   await server.waitForPage('meet');                       // the page has asked for commands
//   const state = await server.send('meet', { op: 'speaking', names: ['Ben Okafor'] });
//   // state: { tiles: [...names], speaking: [...names], muted, title }
//   await server.close();
//
// A page gets every command its channel has had, so each page load needs a channel of its own.
// Commands (see driver.js): speaking {names}, massFlip, mute {muted?} (no value: toggle),
// addTile {name}, removeTile {name}, title {title}, close.
// Pages: slack.html, teams.html (static), meet.html (generated; query: names (comma-separated,
// the first is the user), or tiles and nodes; muted=true).
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { meetPageHtml } from './meet-page.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const STATIC = { '/slack.html': 'text/html', '/teams.html': 'text/html', '/driver.js': 'text/javascript' };

export async function startFixtureServer() {
  // channel -> { commands: [{seq, op, ...}], acks: Map(seq -> {error, state}), seen, waiters }
  const channels = new Map();
  const channelOf = (name) => {
    if (!channels.has(name)) channels.set(name, { commands: [], acks: new Map(), seen: false, waiters: new Set() });
    return channels.get(name);
  };
  const notify = (ch) => {
    for (const w of [...ch.waiters]) w();
  };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, type, body) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(body);
    };
    try {
      if (STATIC[url.pathname]) {
        send(200, `${STATIC[url.pathname]}; charset=utf-8`, await readFile(join(here, url.pathname.slice(1))));
      } else if (url.pathname === '/meet.html') {
        const q = url.searchParams;
        const html = meetPageHtml({
          names: q.get('names') ? q.get('names').split(',') : undefined,
          tiles: q.has('tiles') ? Number(q.get('tiles')) : undefined,
          nodesPerTile: q.has('nodes') ? Number(q.get('nodes')) : undefined,
          muted: q.get('muted') === 'true',
        });
        send(200, 'text/html; charset=utf-8', html);
      } else if (url.pathname === '/commands') {
        const ch = channelOf(url.searchParams.get('channel') ?? 'default');
        const after = Number(url.searchParams.get('after') ?? 0);
        if (!ch.seen) {
          ch.seen = true;
          notify(ch);
        }
        send(200, 'application/json', JSON.stringify(ch.commands.filter((c) => c.seq > after)));
      } else if (url.pathname === '/ack' && req.method === 'POST') {
        let body = '';
        for await (const chunk of req) body += chunk;
        const { seq, error, state } = JSON.parse(body);
        const ch = channelOf(url.searchParams.get('channel') ?? 'default');
        ch.acks.set(seq, { error, state });
        send(204, 'text/plain', '');
        notify(ch);
      } else {
        send(404, 'text/plain', 'not found');
      }
    } catch (err) {
      send(500, 'text/plain', String(err));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;

  // Resolves once `check()` holds for the channel; rejects after `timeoutMs`.
  function waitOn(ch, check, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        const value = check();
        if (value) {
          done();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        ch.waiters.delete(waiter);
      };
      ch.waiters.add(waiter);
      waiter();
    });
  }

  return {
    origin,
    // The page's address with its query (`channel` names the page to drive; default "default").
    url(page, query = {}) {
      const q = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]));
      return `${origin}/${page}${q.size ? `?${q}` : ''}`;
    },
    // Resolves once the page of `channel` has asked for commands (its driver runs).
    waitForPage(channel = 'default', timeoutMs = 30000) {
      const ch = channelOf(channel);
      return waitOn(ch, () => ch.seen, timeoutMs, `the ${channel} page to ask for commands`);
    },
    // Queues a command for the page and resolves with the page's state once it has applied it;
    // rejects when the page reports an error or does not answer within `timeoutMs`.
    async send(channel, command, timeoutMs = 10000) {
      const ch = channelOf(channel);
      const seq = ch.commands.length + 1;
      ch.commands.push({ ...command, seq });
      const ack = await waitOn(ch, () => ch.acks.get(seq), timeoutMs, `the ${channel} page to apply ${command.op}`);
      if (ack.error) throw new Error(`the ${channel} page failed ${command.op}: ${ack.error}`);
      return ack.state;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
