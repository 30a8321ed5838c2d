/** Called from the host's JavaScript thread, with `this` undefined:
 * - ("flush", json): json is {"reason":"blur"|"idle"|"deadline","text":"<the field's text>"};
 * - ("error", "AXObserverCreate failed"): no notifications will come (only the deadline flush).
 * An exception thrown here is raised again as an uncaught exception. */
export type TextWatchEmit = (kind: 'flush' | 'error', data: string) => void;

export interface TextWatchOptions {
  emit: TextWatchEmit;
  /** Pause after the last edit or caret move before an idle flush; default 1500. */
  idleMs?: number;
  /** Time from the start of the watch to the final deadline flush; default 60000. */
  deadlineMs?: number;
  /** Process whose focused element is watched (1 … 2147483647, truncated); otherwise the
   * system-wide focused element. */
  pid?: number;
}

export interface TextWatchHandle {
  readonly _native: unknown;
  /** Stops the watch; no event comes after it returns. Later calls do nothing. Must be called as
   * a method of the handle. */
  stop(): void;
  /** The field's text when the watch started. */
  readonly baseline: string;
}

/** Starts watching the focused editable field. Null when the process is not trusted, nothing
 * editable has focus (password fields never count) or its text cannot be read. Throws a
 * TypeError when options is not an object or options.emit is not a function. A blur or deadline
 * flush ends the watch; a handle dropped without stop() is stopped when it is collected. */
export function startFocusedTextWatch(options: TextWatchOptions): TextWatchHandle | null;
/** Whether this process may use the accessibility API. */
export function isAccessibilityTrusted(): boolean;
