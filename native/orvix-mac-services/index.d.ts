// Every function runs synchronously on the calling thread. Failures of the system services are
// answered with null, false or "unknown"; only wrong arguments throw (TypeError, and RangeError
// for an Fn usage type out of range), after which the function returns undefined.

/** An opaque handle to the element that had the focus when captureFocusedElement() was called.
 * It keeps that element until it is garbage-collected. */
export type ElementToken = object & { readonly __orvixElementToken: unique symbol };

export interface FocusedText {
  value: string;
  role: string;
  subrole: string;
  pid: number;
  /** Always false: secure fields are never read. */
  isSecure: false;
}

export interface CaretTail {
  /** The selection's length in UTF-16 units. */
  selectionLength: number;
  /** Up to beforeUnits UTF-16 units before the selection ("" when they cannot be converted). */
  before: string;
  /** Up to afterUnits UTF-16 units after the selection ("" when they cannot be converted). */
  after: string;
}

export interface ApplicationRecord {
  name: string;
  bundleId: string;
  pid: number;
}

/** "granted", "denied" or "unknown". With prompt true and System Events not running, it is
 * started and waited for up to 0.75 s; without prompt it is started in the background. */
export function automationStatusForSystemEvents(prompt?: boolean): 'granted' | 'denied' | 'unknown';
/** Posts the key's down and up events, marked as the addon's own, with every modifier cleared
 * except Command when `command` is true. False when posting is not allowed or failed.
 * TypeError "postKeyChord requires a numeric keyCode". */
export function postKeyChord(keyCode: number, command?: boolean): boolean;
/** The focused text field, text area, combo box or search field; null for anything else,
 * secure fields included, or without accessibility trust. */
export function readFocusedText(): FocusedText | null;
/** A token for the focused element, or null. */
export function captureFocusedElement(): ElementToken | null;
/** Whether the token's element has the focus. An external value that is not such a token is
 * false. TypeError "isFocusedElement(token) expects a captureFocusedElement() token". */
export function isFocusedElement(token: ElementToken): boolean;
/** The text around the selection of the token's element, when it still has the focus; counts in
 * UTF-16 units, fractions truncated, negative counts as 0. An external value that is not such a
 * token gives null. TypeError "readCaretTail(token, beforeUnits, afterUnits) expects a token and
 * counts". */
export function readCaretTail(token: ElementToken, beforeUnits: number, afterUnits: number): CaretTail | null;
export function frontmostApplication(): ApplicationRecord | null;
/** The Fn (globe) key usage setting, or null. */
export function fnUsageType(): number | null;
/** True when the system function was called, false when it is missing.
 * TypeError "setFnUsageType requires a numeric usage type"; RangeError "Fn usage type must be
 * between 0 and 3" (also for fractions and non-finite values). */
export function setFnUsageType(type: number): boolean;
export function defaultOutputDeviceId(): number | null;
/** True for Bluetooth output and the built-in headphone jack. */
export function defaultOutputIsHeadphones(): boolean | null;
export function outputMuted(): boolean | null;
/** The device changed (deviceId, else the default output), or false.
 * TypeError "setOutputMuted requires a boolean". */
export function setOutputMuted(muted: boolean, deviceId?: number): number | false;
/** Lowers every output device to `level` (clamped to 0..1) over `rampSeconds` (clamped to 0..1,
 * default 0); the devices ducked, or null where ducking is not available. What an environment
 * (the main thread, a worker) ducked and did not undo is restored when it is torn down, unless
 * another environment of the process still holds the device ducked, and at process exit.
 * TypeError "duckOtherOutputs requires a level", "duckOtherOutputs level must be finite". */
export function duckOtherOutputs(level: number, rampSeconds?: number): number[] | null;
/** Restores the devices; false when any entry is not a device id or could not be restored.
 * TypeError "unduckOutputs requires an array of device ids". */
export function unduckOutputs(deviceIds: unknown[]): boolean;
/** Whether a process other than the host (or its helpers, "<host bundle id>.…") plays audio. */
export function otherProcessPlayingOutput(): boolean | null;
/** Replaces the pasteboard with one item: the text, the HTML when given and not empty, and the
 * markers that keep clipboard managers away. TypeError "writeTransientPasteboard requires a
 * string". */
export function writeTransientPasteboard(text: string, html?: string): boolean;
