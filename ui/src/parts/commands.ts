// Helpers around command answers shared by every screen.

import { useEffect, useRef } from 'preact/hooks';
import { invoke, listen } from '../platform/bridge';

/** The last status of a long job (`JobStatus`). */
export interface JobStatus {
  name: string;
  running: boolean;
  paused: boolean;
  done: number;
  total: number;
  status: string;
}

/** The text of a failed command, as the core or the platform wrote it. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** True for the platform's answer to a command that this build of the core does not have yet. */
export function isMissingCommand(e: unknown): boolean {
  return /^Command \S+ not found$/.test(errorText(e));
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** Reads a `JobStatus` from a payload, or null when it is not one. */
export function asJobStatus(v: unknown): JobStatus | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  return {
    name: typeof o.name === 'string' ? o.name : '',
    running: o.running === true,
    paused: o.paused === true,
    done: num(o.done),
    total: num(o.total),
    status: typeof o.status === 'string' ? o.status : '',
  };
}

/** Listens to an event of the core while the component is shown; the latest handler is always called. */
export function useEvent<T>(name: string, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => listen<T>(name, (payload) => ref.current(payload)), [name]);
}

// Commands that answered "not found" during this page's life: a later build of the core adds them,
// never the running one.
const missingCommands = new Set<string>();

export function noteMissingCommand(cmd: string): void {
  missingCommands.add(cmd);
}

export function knownMissingCommand(cmd: string): boolean {
  return missingCommands.has(cmd);
}

/** For tests: forgets what was learnt. */
export function forgetMissingCommands(): void {
  missingCommands.clear();
}

/** Opens a web address in the default browser; the answer and a failure are ignored. */
export function openUrl(url: string): void {
  void invoke('open_url', { url }).catch(() => undefined);
}

/**
 * Opens a file or folder with its default program; the answer and a failure are ignored. With
 * `encoded`, the path is its bytes percent-encoded (a name that is not UTF-8).
 */
export function openPath(path: string, encoded = false): void {
  void invoke('open_path', encoded ? { path, encoded: true } : { path }).catch(() => undefined);
}

/** Shows a file selected in the file manager, or opens a folder; the answer and a failure are ignored. */
export function revealPath(path: string, encoded = false): void {
  void invoke('reveal_path', encoded ? { path, encoded: true } : { path }).catch(() => undefined);
}

/** The web view's own yes/no box; false when the user answers no. */
export function confirmBox(text: string): boolean {
  return window.confirm(text);
}
