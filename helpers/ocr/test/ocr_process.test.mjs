// orvix-ocr as the host runs it: base64 paths in, a base64 text line and a done line out, with the
// real recogniser on images rendered here, and with the stand-in desktop's recogniser for the
// outcomes a real one cannot be made to give.
import assert from 'node:assert/strict';
import { symlinkSync, writeFileSync, mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';
import { INTERFACES, documentScene, render, runConvert, tempFolder } from '../js/images.mjs';

const READY = '__ORVIX_OCR_READY__';
const DONE = '__ORVIX_OCR_DONE__';

const encode = (text) => Buffer.from(text).toString('base64');
const decode = (line) => Buffer.from(line, 'base64').toString('utf8');

// Starts the helper (its stand-in desktop when `desktop` is given) and waits for the ready line.
async function startHelper(desktop) {
  const helper = startProcess('orvix-ocr', [], { desktop });
  await helper.waitForLine(READY, { timeoutMs: 30000 });
  return helper;
}

// Sends `line` and resolves with the answer line (still base64) once its done line arrived.
async function ask(helper, line) {
  const from = helper.state.lines.length;
  helper.send(line);
  const done = await helper.waitForLine(DONE, { from, timeoutMs: 30000 });
  assert.equal(done, from + 1, `one answer line before the done line: ${JSON.stringify(helper.state.lines.slice(from))}`);
  return helper.state.lines[from];
}

// The base64 of a path naming `path` ("./" added until its base64 needs padding), padding removed.
function unpadded(path) {
  let spelled = path;
  while (!encode(spelled).endsWith('=')) spelled = spelled.replace(/\/([^/]*)$/u, '/./$1');
  return encode(spelled).replace(/=+$/u, '');
}

const images = tempFolder();
const file = images.file;

before(() => {
  render(file('two-lines.png'), documentScene(['Quarterly review at noon', 'Café and résumé'], { size: 32, width: 900 }));
  mkdirSync(file('Résumé 日本'));
  render(file('Résumé 日本/scan.png'), documentScene(['Quarterly review at noon'], { size: 32, width: 900 }));
  render(file('blank.png'), { width: 400, height: 300, background: 'white', items: [] });
  render(file('page-1.png'), documentScene(['First page only'], { size: 32, width: 900 }));
  render(file('page-2.png'), documentScene(['Second page hidden'], { size: 32, width: 900 }));
  runConvert([file('page-1.png'), file('page-2.png'), file('two-pages.tif')]);
  render(file('interface.png'), INTERFACES[0]);
  writeFileSync(file('notes.txt'), 'Quarterly review at noon\n');
  writeFileSync(file('not-really.png'), 'plain text with an image name\n');
  symlinkSync(file('two-lines.png'), file('link.png'));
});
after(() => images.remove());

describe('orvix-ocr with the recogniser', () => {
  it('writes the ready line first and answers every kind of request line', async () => {
    const helper = await startHelper();
    try {
      assert.equal(helper.state.lines[0], READY);
      const twoLines = 'Quarterly review at noon\nCafé and résumé\n';
      const cases = [
        ['the probe (an empty line)', '', ''],
        ['two lines of text', encode(file('two-lines.png')), twoLines],
        ['a non-ASCII path', encode(file('Résumé 日本/scan.png')), 'Quarterly review at noon\n'],
        ['a symbolic link to an image', encode(file('link.png')), twoLines],
        ['a multi-page file: its first page only', encode(file('two-pages.tif')), 'First page only\n'],
        ['an image without text', encode(file('blank.png')), ''],
        ['a text file', encode(file('notes.txt')), ''],
        ['a text file named as an image', encode(file('not-really.png')), ''],
        ['a missing file', encode(file('missing.png')), ''],
        ['a folder', encode(images.path), ''],
        ['a relative path to nothing', encode('two-lines.png'), ''],
        ['"exit" with a blank', 'exit ', ''],
        ['"exit" in capitals', 'EXIT', ''],
        ['not base64', 'not base64!', ''],
        ['the base64 of an image path without its padding', unpadded(file('two-lines.png')), ''],
        ['a path that is not UTF-8', Buffer.concat([Buffer.from(file('two-lines')), Buffer.from([0xff]), Buffer.from('.png')]).toString('base64'), ''],
        // The file system would see the path up to the NUL byte, an image with text; the request
        // names a different (missing) file.
        ['a path with a NUL byte', encode(`${file('two-lines.png')}\0.txt`), ''],
      ];
      for (const [what, line, text] of cases) {
        const answer = await ask(helper, line);
        assert.equal(decode(answer), text, what);
        if (text === '') assert.equal(answer, '', `${what}: no text is an empty line`);
      }
      helper.send('exit');
      const exit = await helper.exited;
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(helper.state.lines.at(-1), DONE, 'nothing after "exit"');
      assert.deepEqual(helper.state.logs, [], 'nothing on standard error');
    } finally {
      await helper.dispose();
    }
  });

  it('reads the title bar and the row of buttons of an interface image', async () => {
    const helper = await startHelper();
    try {
      const text = decode(await ask(helper, encode(file('interface.png'))));
      for (const words of ['Project Atlas - Settings', 'Cancel', 'Save', 'Delete', 'Publish', 'Connected',
        'Last saved five minutes ago by Dana']) {
        assert.ok(text.includes(words), `${JSON.stringify(words)} in ${JSON.stringify(text)}`);
      }
      assert.ok(text.endsWith('\n'));
      assert.ok(!text.includes('\n\n'), 'no empty observations');
    } finally {
      await helper.dispose();
    }
  });

  it('answers no text, and says nothing on standard error, when the language data is missing', async () => {
    const helper = startProcess('orvix-ocr', [], { env: { TESSDATA_PREFIX: images.file('no-such-folder') } });
    try {
      await helper.waitForLine(READY, { timeoutMs: 30000 });
      assert.equal(await ask(helper, encode(file('two-lines.png'))), '');
      helper.send('exit');
      assert.deepEqual(await helper.exited, { code: 0, signal: null });
      assert.deepEqual(helper.state.logs, []);
    } finally {
      await helper.dispose();
    }
  });

  it('ends with status 0 at end of input, also after a last line without a line feed', async () => {
    const helper = await startHelper();
    try {
      helper.sendRaw(encode(file('blank.png')));
      helper.closeInput();
      const exit = await helper.exited;
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(helper.state.lines, [READY, '', DONE]);
      assert.deepEqual(helper.state.logs, []);
    } finally {
      await helper.dispose();
    }
  });
});

describe('orvix-ocr on the stand-in desktop', () => {
  it('answers what the stand-in recogniser gives, and no text for each of its failures', async () => {
    const desktop = tempDesktop({
      textRecognition: {
        images: {
          '/shots/lines.png': { lines: ['Ünïcödé 日本語', 'second line'] },
          '/shots/none.png': { lines: [] },
          '/shots/no-candidates.png': { observations: [{ candidates: [] }, { candidates: ['kept', 'other'] }] },
          '/shots/source.png': { sourceFails: true, lines: ['never'] },
          '/shots/image.png': { imageFails: true, lines: ['never'] },
          '/shots/perform.png': { performError: 'request failed', lines: ['never'] },
        },
      },
    });
    const helper = await startHelper(desktop.path);
    try {
      const cases = [
        ['/shots/lines.png', 'Ünïcödé 日本語\nsecond line\n'],
        ['/shots/none.png', ''],
        ['/shots/no-candidates.png', 'kept\n'],
        ['/shots/source.png', ''],
        ['/shots/image.png', ''],
        ['/shots/perform.png', ''],
        ['/shots/unknown.png', ''],
      ];
      for (const [path, text] of cases)
        assert.equal(decode(await ask(helper, encode(path))), text, path);
    } finally {
      await helper.dispose();
      desktop.remove();
    }
  });
});
