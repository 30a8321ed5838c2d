// The Meet-like call page for the observer's benchmark on a real desktop: a grid of big tiles (by
// default 49 tiles of 20 exposed accessibility nodes each), built by the fixture generator of
// helpers/meeting-observer/call-pages.
//   node bench/meet_page.mjs [--tiles N] [--nodes N] [--muted]            the HTML on stdout
//   node bench/meet_page.mjs [...] --out FILE                             the HTML into FILE
//   node bench/meet_page.mjs [...] --serve                                serves it; prints the URL
//       (and the fixture server's command channel "bench"; see fixture-server.mjs) until stopped
// A written file has no driver (nothing serves driver.js beside it); the served page has one, so
// a benchmark can make people speak with the server's commands.
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { startFixtureServer } from '../helpers/meeting-observer/call-pages/fixture-server.mjs';
import { meetPageHtml } from '../helpers/meeting-observer/call-pages/meet-page.mjs';

const { values } = parseArgs({
  options: {
    tiles: { type: 'string', default: '49' },
    nodes: { type: 'string', default: '20' },
    muted: { type: 'boolean', default: false },
    out: { type: 'string' },
    serve: { type: 'boolean', default: false },
  },
});
const tiles = Number(values.tiles);
const nodesPerTile = Number(values.nodes);
if (!Number.isInteger(tiles) || tiles < 1 || !Number.isInteger(nodesPerTile) || nodesPerTile < 1) {
  console.error('--tiles and --nodes take whole numbers from 1');
  process.exit(2);
}

if (values.serve) {
  const server = await startFixtureServer();
  console.log(server.url('meet.html', { channel: 'bench', tiles, nodes: nodesPerTile, ...(values.muted ? { muted: true } : {}) }));
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
} else {
  const html = meetPageHtml({ tiles, nodesPerTile, muted: values.muted });
  if (values.out) writeFileSync(values.out, html);
  else process.stdout.write(html);
}
