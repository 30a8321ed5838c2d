// The text fields page (text_fields.html beside this file) for tests, demos and benchmarks.
import { fileURLToPath, pathToFileURL } from 'node:url';

// What the page's three text fields start with: "a", U+1F600 (two UTF-16 units), "b", "e" with a
// combining acute accent, U+1D11E (two units), "end": 12 characters, 14 UTF-16 units.
export const FIELD_TEXT = 'a\u{1F600}b e\u0301 \u{1D11E} end';

export const textFieldsPath = fileURLToPath(new URL('./text_fields.html', import.meta.url));

// The page's address; `query` as the page takes it (nodes, text), `hash` e.g. "focus=multi".
export function textFieldsUrl({ query = {}, hash = '' } = {}) {
  const url = pathToFileURL(textFieldsPath);
  url.search = new URLSearchParams(query).toString();
  url.hash = hash;
  return url.href;
}
