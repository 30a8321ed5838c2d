// Every function runs synchronously on the calling thread and never shows a keychain dialog.
// A keychain failure throws an Error whose message reads
// "mac-keychain: <token|data key> <load|save|delete> failed (OSStatus <code>)", followed by ": "
// and the keychain's text for the code when it has one. An item that exists but could only be
// read with a dialog is treated as stale: loading deletes it and answers null, saving replaces it.

/** The desktop sign-in bearer token; null when none is stored, it is empty or not UTF-8, or it
 * was stale (and has been deleted). */
export function loadToken(): string | null;
/** Stores the token (UTF-8), replacing the stored one. An empty string is stored, and reads back
 * as null. TypeError "saveToken(value): value must be a string". */
export function saveToken(value: string): undefined;
/** Removes the token; nothing stored is not an error. */
export function clearToken(): undefined;
/** The device's local data-encryption key; null as for loadToken(). */
export function loadDataKey(): string | null;
/** Stores the data key. TypeError "saveDataKey(value): value must be a string". */
export function saveDataKey(value: string): undefined;
/** Removes the data key; nothing stored is not an error. */
export function deleteDataKey(): undefined;
