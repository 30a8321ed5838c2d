/** A key name: "Escape", "Space", "A" … "Z", "0" … "9", "F1" … "F24", "Ctrl", "CtrlRight",
 * "Alt", "AltRight", "Shift", "ShiftRight", "Meta", "MetaRight", "Fn", … Names are
 * case-sensitive; unknown names are ignored. */
export type KeyName = string;

export interface GatedSwallowRule {
  /** The key swallowed while every modifier is held. */
  key: KeyName;
  /** Left and right modifiers are distinct ("Ctrl" is the left one). Empty or missing: always. */
  modifiers?: KeyName[];
}

export interface WatcherConfig {
  /** Keys whose presses are always swallowed. */
  alwaysSwallow?: KeyName[];
  /** Keys swallowed only while the given modifiers are held. */
  gatedSwallow?: GatedSwallowRule[];
  /** Chords for the Windows implementation; carried, not consulted here. */
  windowsChords?: KeyName[][];
  /** Swallow Escape while the session is active (see setSessionActive). */
  conditionalEscape?: boolean;
}

export interface KeyEvent {
  /** The key's name, or "Unknown" for status events. */
  key: KeyName;
  /** "down" / "up" for keys; "permission-lost", "mask-failed", "held-reset" or "overflow" for
   * status events. */
  edge: 'down' | 'up' | 'permission-lost' | 'mask-failed' | 'held-reset' | 'overflow';
  /** Milliseconds of the system's monotonic clock. */
  timestampMs: number;
}

/** Starts the one keyboard watcher. Throws a TypeError when emit is not a function and an Error
 * when a watcher already runs. The promise resolves once the keyboard hook is installed and
 * rejects with the reason when it cannot be. `emit` receives batches of events, oldest first. */
export function start(config: WatcherConfig | null | undefined, emit: (events: KeyEvent[]) => void): Promise<void>;
/** Replaces the configuration of the running watcher (undefined empties it). */
export function updateConfig(config?: WatcherConfig): void;
/** Sets the active flag that conditionalEscape follows. Non-boolean values are ignored. */
export function setSessionActive(active: boolean): void;
/** Forgets which keys the watcher believes are held. */
export function resetHeldKeys(): void;
/** Removes the hook; resolves when it is gone (at once when nothing runs). No events are
 * delivered after stop() is called. */
export function stop(): Promise<void>;
