// The accessibility helper as the host uses it around a dictation: the user types in a text
// editor, the host asks orvix-ax-helper for the text around the caret ("context"), the light caret
// reading ("caret") and the application's identity ("identity"), and prints each reply decoded.
import { tempDesktop } from '../../../platform/sim/js/desktop.mjs';
import { startProcess } from '../../../scripts/lib/process.mjs';

const TRUST = '__ORVIX_AX_TRUST__';
const READY = '__ORVIX_AX_READY__';
const DONE = '__ORVIX_AX_DONE__';
const DIAG = '__ORVIX_AX_DIAG__';

// The markers of a context payload, in payload order, with the names the host gives the sections.
const CONTEXT_SECTIONS = [
  ['<<<ORVIX_SEL>>>', 'selected text'],
  ['<<<ORVIX_SURROUND>>>', 'surrounding text'],
  ['<<<ORVIX_WIN>>>', 'window text'],
  ['<<<ORVIX_PURPOSE>>>', 'role'],
  ['<<<ORVIX_URL>>>', 'page address'],
  ['<<<ORVIX_FIELD>>>', 'field'],
  ['<<<ORVIX_CARET>>>', 'caret'],
];
const FIELD = '<<<ORVIX_FIELD>>>';
const CARET = '<<<ORVIX_CARET>>>';

const decode64 = (text) => Buffer.from(text, 'base64').toString('utf8');
const show = (text) => (text === '' ? '(empty)' : JSON.stringify(text));
const shorten = (text, max = 160) => (text.length > max ? `${text.slice(0, max)}…` : text);

const SENTENCE = 'Lunch with Ana at noon 🍜, then the quarterly review with the design team.';
// The caret sits inside "quarterly", after "quar"; AX ranges count UTF-16 units, as JS strings do.
const CARET_AT = SENTENCE.indexOf('quarterly') + 'quar'.length;

function editorDesktop() {
  return {
    trusted: true,
    frontmost: 4242,
    applications: [
      {
        pid: 4242,
        bundleId: 'com.example.quill',
        name: 'Quill',
        AXFocusedWindow: { element: 'doc-window' },
        AXFocusedUIElement: { element: 'editor' },
        windows: [
          {
            id: 'doc-window',
            AXRole: 'AXWindow',
            AXTitle: 'Monday plan.txt — Quill',
            children: [
              { AXRole: 'AXStaticText', AXValue: 'Monday plan' },
              {
                AXRole: 'AXScrollArea',
                children: [
                  {
                    id: 'editor',
                    AXRole: 'AXTextArea',
                    AXPlaceholderValue: '  Write your note here  ',
                    AXValue: SENTENCE,
                    AXSelectedTextRange: { range: [CARET_AT, 0] },
                  },
                ],
              },
            ],
          },
        ],
      },
    ],
  };
}

// "<kind>:<label64>": the field's kind and its label.
function describeField(section) {
  if (section === '') return '(empty)';
  const colon = section.indexOf(':');
  if (colon < 0) return `unreadable ${show(section)}`;
  const kind = section.slice(0, colon);
  return `kind ${kind === '' ? '(none)' : kind}, label ${show(decode64(section.slice(colon + 1)))}`;
}

// "<cut>:<before64>:<after64>:<ends64>": the text right before and after the selection, whether
// the before-text was cut, and the selection's first and last characters.
function describeCaret(section) {
  if (section === '') return ['(empty: no caret position)'];
  const parts = section.split(':');
  if (parts.length !== 4) return [`unreadable ${show(section)}`];
  const [cut, before, after, ends] = [parts[0], ...parts.slice(1).map(decode64)];
  return [
    `before ${show(before)}${cut === '1' ? ' (cut at 400 UTF-16 units)' : ''}`,
    `after ${show(after)}`,
    `selection ends ${show(ends)}`,
    `at the caret: ${JSON.stringify(`${Array.from(before).slice(-24).join('')}|${Array.from(after).slice(0, 24).join('')}`)}`,
  ];
}

// The sections after the header, split at the markers in their order; a marker that is missing
// leaves its section out.
function splitSections(text, markers) {
  const found = [];
  let at = 0;
  for (const [marker, name] of markers) {
    const index = text.indexOf(marker, at);
    if (index < 0) continue;
    found.push({ name, marker, start: index + marker.length, markerAt: index });
    at = index + marker.length;
  }
  const header = found.length ? text.slice(0, found[0].markerAt) : text;
  return {
    header,
    sections: found.map((s, i) => ({
      name: s.name,
      marker: s.marker,
      text: text.slice(s.start, i + 1 < found.length ? found[i + 1].markerAt : text.length),
    })),
  };
}

function printSection({ name, marker, text }) {
  if (marker === FIELD) {
    console.log(`      ${name} (${marker}): ${describeField(text)}`);
  } else if (marker === CARET) {
    console.log(`      ${name} (${marker}):`);
    for (const line of describeCaret(text)) console.log(`        ${line}`);
  } else {
    console.log(`      ${name} (${marker}): ${show(shorten(text))}`);
  }
}

// Application name, bundle identifier and window title, each ended by a line feed (the title runs
// to the first marker), then the seven sections.
export function printContext(payload) {
  const { header, sections } = splitSections(payload, CONTEXT_SECTIONS);
  const [app = '', bundle = '', ...title] = header.split('\n');
  console.log(`      application ${show(app)}, bundle id ${show(bundle)}, window title ${show(title.join('\n'))}`);
  const missing = CONTEXT_SECTIONS.filter(([m]) => !sections.some((s) => s.marker === m));
  for (const section of sections) printSection(section);
  if (missing.length) console.log(`      (no ${missing.map(([m]) => m).join(' ')} marker)`);
}

// Name, bundle identifier, pid and secure flag on four lines, then the field and caret sections
// when a field of the frontmost application has focus and is not secure.
export function printCaret(payload) {
  const { header, sections } = splitSections(payload, CONTEXT_SECTIONS.slice(-2));
  const [app = '', bundle = '', pid = '', secure = ''] = header.split('\n');
  console.log(`      application ${show(app)}, bundle id ${show(bundle)}, pid ${pid || '(none)'}, secure ${secure === '1' ? 'yes' : secure === '0' ? 'no' : show(secure)}`);
  if (!sections.length) console.log('      (no field or caret section: no readable focused field)');
  for (const section of sections) printSection(section);
}

function printJson(payload) {
  try {
    const value = JSON.parse(payload);
    for (const [key, v] of Object.entries(value)) console.log(`      ${key}: ${show(String(v))}`);
  } catch {
    console.log(`      ${show(payload)} (not JSON)`);
  }
}

export async function contextScene() {
  console.log('\n=== Reading the text around the caret (orvix-ax-helper on a stand-in desktop)');
  const desktop = tempDesktop(editorDesktop());
  const helper = startProcess('orvix-ax-helper', [], { desktop: desktop.path });
  try {
    const readyAt = await helper.waitForLine(READY);
    const trust = helper.state.lines.find((l) => l.startsWith(TRUST));
    console.log(`    host <- ${trust} / ${helper.state.lines[readyAt]} (trusted: ${trust?.slice(TRUST.length)})`);
    console.log(`[scene] the user types in Quill; the caret is inside "quarterly" (UTF-16 offset ${CARET_AT})`);

    let from = readyAt + 1;
    const ask = async (command, print) => {
      console.log(`[host] -> ${command}`);
      helper.send(command);
      const done = await helper.waitForLine(DONE, { from });
      const lines = helper.state.lines.slice(from, done);
      from = done + 1;
      for (const diag of lines.filter((l) => l.startsWith(DIAG))) console.log(`    host <- diagnostics: ${diag.slice(DIAG.length)}`);
      const reply = lines.filter((l) => !l.startsWith(DIAG));
      console.log(`    host <- ${reply[0]?.length ?? 0} base64 characters, then ${DONE}`);
      const payload = decode64(reply[0] ?? '');
      print(payload);
      return payload;
    };
    await ask('context', printContext);
    const caret = await ask('caret', printCaret);
    await ask('identity', printJson);
    const b64 = (text) => Buffer.from(text).toString('base64');
    const expected = `${CARET}0:${b64(SENTENCE.slice(0, CARET_AT))}:${b64(SENTENCE.slice(CARET_AT, CARET_AT + 40))}:`;
    if (!caret.endsWith(expected)) {
      console.log(`[scene] FAILED: the caret section is not the text around "quar|terly"`);
      return false;
    }

    console.log('[host] -> exit');
    helper.send('exit');
    const exit = await helper.exited;
    console.log(`[scene] helper exited with status ${exit.code}`);
    return exit.code === 0;
  } catch (error) {
    console.log(`[scene] FAILED: ${error.message}`);
    return false;
  } finally {
    await helper.dispose();
    desktop.remove();
  }
}
