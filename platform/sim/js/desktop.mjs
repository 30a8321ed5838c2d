// Writing stand-in desktop files from Node (tests, demos). A running process watches the file,
// so every write replaces it atomically: a reader never sees half a document.
import { mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let sequence = 0;

export function writeDesktop(path, doc) {
  const temporary = `${path}.${process.pid}.${sequence++}.tmp`;
  writeFileSync(temporary, JSON.stringify(doc));
  renameSync(temporary, path);
}

// A desktop file in a fresh temporary folder; `remove()` deletes the folder.
export function tempDesktop(doc = { applications: [] }) {
  const dir = mkdtempSync(join(tmpdir(), 'orvix-desktop-'));
  const path = join(dir, 'desktop.json');
  writeDesktop(path, doc);
  return {
    dir,
    path,
    write: (next) => writeDesktop(path, next),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
