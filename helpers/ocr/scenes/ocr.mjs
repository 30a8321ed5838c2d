// The OCR helper as the host uses it: a screenshot of an application window (a dark title bar, a
// row of filled buttons, small grey status text, body text) is saved to a file, the host sends its
// path to orvix-ocr (the real recogniser) and prints the text it receives, decoded.
import { startProcess, withoutPreload } from '../../../scripts/lib/process.mjs';
import { characterErrorRate, render, tempFolder } from '../js/images.mjs';

const READY = '__ORVIX_OCR_READY__';
const DONE = '__ORVIX_OCR_DONE__';

const SCREENSHOT = {
  width: 720,
  height: 240,
  background: 'white',
  items: [
    { rect: [0, 0, 720, 34], fill: '#262626' },
    { text: 'Quarterly plan - Notes', x: 12, y: 22, size: 13, color: '#ececec' },
    { rect: [16, 52, 80, 26], fill: '#0a64d2', radius: 4 },
    { text: 'Share', x: 37, y: 69, size: 11, color: 'white' },
    { rect: [106, 52, 80, 26], fill: '#3c3c3c', radius: 4 },
    { text: 'Export', x: 126, y: 69, size: 11, color: 'white' },
    { rect: [196, 52, 80, 26], fill: '#c62828', radius: 4 },
    { text: 'Delete', x: 216, y: 69, size: 11, color: 'white' },
    { text: 'Edited two minutes ago', x: 16, y: 108, size: 10, color: '#6b6b6b' },
    { text: 'Budget review moves to Thursday at 10:30.', x: 16, y: 148, size: 15, color: '#1a1a1a' },
    { text: 'Ask Dana for the updated hiring numbers.', x: 16, y: 178, size: 15, color: '#1a1a1a' },
  ],
};

export async function ocrScene() {
  console.log('\n=== Reading the text of a screenshot (orvix-ocr with the real recogniser)');
  const folder = tempFolder();
  const path = folder.file('Notes — screenshot.png');
  const helper = startProcess('orvix-ocr', [], { env: withoutPreload(process.env) });
  try {
    const drawn = render(path, SCREENSHOT);
    console.log(`[scene] a 720 x 240 screenshot: dark title bar, three filled buttons, grey status text, body text`);
    console.log(`[scene] saved as ${JSON.stringify(path)}`);
    const readyAt = await helper.waitForLine(READY, { timeoutMs: 30000 });
    console.log(`    host <- ${helper.state.lines[readyAt]}`);

    const request = Buffer.from(path).toString('base64');
    console.log(`[host] -> ${request} (the path, base64)`);
    helper.send(request);
    const done = await helper.waitForLine(DONE, { from: readyAt + 1, timeoutMs: 30000 });
    const answer = helper.state.lines[done - 1];
    console.log(`    host <- ${answer.length} base64 characters, then ${DONE}`);
    const text = Buffer.from(answer, 'base64').toString('utf8');
    console.log('    decoded text:');
    for (const line of text.split('\n').slice(0, -1)) console.log(`      ${JSON.stringify(line)}`);
    const cer = characterErrorRate(text, drawn.join('\n'));
    console.log(`[scene] character error rate against the drawn text: ${cer.toFixed(3)}`);

    console.log('[host] -> (empty line: liveness probe)');
    helper.send('');
    await helper.waitForLine(DONE, { from: done + 1 });
    console.log(`    host <- (empty line), then ${DONE}`);

    console.log('[host] -> exit');
    helper.send('exit');
    const exit = await helper.exited;
    console.log(`[scene] helper exited with status ${exit.code}`);
    const buttons = ['Share', 'Export', 'Delete'].every((word) => text.includes(word));
    if (!buttons) console.log('[scene] FAILED: the buttons were not read');
    return exit.code === 0 && buttons && cer < 0.1;
  } catch (error) {
    console.log(`[scene] FAILED: ${error.message}`);
    return false;
  } finally {
    await helper.dispose();
    folder.remove();
  }
}
