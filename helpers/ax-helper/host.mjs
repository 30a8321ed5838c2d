// orvix-ax-helper as the host drives it: one command line in, a base64 reply line (after an
// optional diagnostics line) and the done line out; and the replies taken apart into their
// sections. Used by the tests on a real desktop and by the demo.
//
//   const helper = await startAxHelper({ env });
//   const context = parseContext((await helper.ask('context')).payload);
//   await helper.stop();
import { startProcess } from '../../scripts/lib/process.mjs';

export const TRUST = '__ORVIX_AX_TRUST__';
export const READY = '__ORVIX_AX_READY__';
export const DONE = '__ORVIX_AX_DONE__';
export const DIAG = '__ORVIX_AX_DIAG__';

const MARKERS = {
  sel: '<<<ORVIX_SEL>>>',
  surround: '<<<ORVIX_SURROUND>>>',
  win: '<<<ORVIX_WIN>>>',
  purpose: '<<<ORVIX_PURPOSE>>>',
  url: '<<<ORVIX_URL>>>',
  field: '<<<ORVIX_FIELD>>>',
  caret: '<<<ORVIX_CARET>>>',
};

const decode64 = (text) => Buffer.from(text, 'base64').toString('utf8');

// Starts the helper (`env`: more variables, e.g. a desktop's) and waits for its ready line.
export async function startAxHelper({ env = {}, desktop } = {}) {
  const helper = startProcess('orvix-ax-helper', [], { env, desktop });
  const ready = await helper.waitForLine(READY);
  const trustLine = helper.state.lines.find((l) => l.startsWith(TRUST)) ?? '';
  let from = ready + 1;
  let queue = Promise.resolve();
  // One command at a time: resolves with { payload, diag } of its reply.
  const ask = (command, timeoutMs = 20000) => {
    const result = queue.then(async () => {
      helper.send(command);
      const done = await helper.waitForLine(DONE, { from, timeoutMs });
      const lines = helper.state.lines.slice(from, done);
      from = done + 1;
      const diag = lines.find((l) => l.startsWith(DIAG));
      const reply = lines.filter((l) => !l.startsWith(DIAG));
      if (reply.length !== 1) throw new Error(`not one reply line before the done line: ${JSON.stringify(lines)}`);
      return { payload: decode64(reply[0]), diag: diag?.slice(DIAG.length) ?? null, base64: reply[0] };
    });
    queue = result.catch(() => {});
    return result;
  };
  return {
    process: helper,
    trusted: trustLine.slice(TRUST.length) === 'true',
    ask,
    // The reply decoded as JSON (identity, scribe-snapshot, mic-holders, scribe-select-range).
    askJson: async (command) => JSON.parse((await ask(command)).payload),
    async stop() {
      helper.send('exit');
      const timer = setTimeout(() => helper.kill('SIGKILL'), 3000);
      await helper.exited;
      clearTimeout(timer);
    },
  };
}

// "<kind>:<label64>"; null for an empty section.
export function parseField(section) {
  if (section === '') return null;
  const colon = section.indexOf(':');
  return { kind: section.slice(0, colon), label: decode64(section.slice(colon + 1)) };
}

// "<cut>:<before64>:<after64>:<ends64>"; null for an empty section.
export function parseCaret(section) {
  if (section === '') return null;
  const [cut, before, after, ends] = section.split(':');
  return { cut: cut === '1', before: decode64(before), after: decode64(after), ends: decode64(ends) };
}

// Splits `text` at the named markers, which must all be there in this order.
function sections(text, names) {
  const out = {};
  let at = text.indexOf(MARKERS[names[0]]);
  if (at < 0) throw new Error(`no ${MARKERS[names[0]]} in ${JSON.stringify(text)}`);
  const head = text.slice(0, at);
  names.forEach((name, i) => {
    const start = at + MARKERS[name].length;
    const next = i + 1 < names.length ? text.indexOf(MARKERS[names[i + 1]], start) : text.length;
    if (next < 0) throw new Error(`no ${MARKERS[names[i + 1]]} in ${JSON.stringify(text)}`);
    out[name] = text.slice(start, next);
    at = next;
  });
  return { head, ...out };
}

// The context reply: application, bundle identifier, window title, then the seven sections.
export function parseContext(payload) {
  const { head, ...s } = sections(payload, Object.keys(MARKERS));
  const [app, bundle, ...title] = head.split('\n');
  return { app, bundle, title: title.join('\n'), ...s, field: parseField(s.field), caret: parseCaret(s.caret) };
}

// The caret reply: application, bundle identifier, pid, secure flag, and the field and caret
// sections when there is a readable focused field.
export function parseCaretReply(payload) {
  const at = payload.indexOf(MARKERS.field);
  const [app, bundle, pid, secure] = (at < 0 ? payload : payload.slice(0, at)).split('\n');
  const reply = { app, bundle, pid: Number(pid), secure: secure === '1', field: null, caret: null };
  if (at >= 0) {
    const s = sections(payload, ['field', 'caret']);
    reply.field = parseField(s.field);
    reply.caret = parseCaret(s.caret);
  }
  return reply;
}
