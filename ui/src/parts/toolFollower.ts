// What a screen knows about the maintenance job: its last status, the outcome of each finished tool
// and the log lines. Each screen that shows tools keeps its own follower.

import { useCallback, useEffect, useState } from 'preact/hooks';
import { invoke } from '../platform/bridge';
import { asJobStatus, isMissingCommand, useEvent, type JobStatus } from './commands';

export const LOG_LIMIT = 1000;

/** The payload of `tool-done`: the tool's name and either its result or its error. */
export interface ToolDone {
  name: string;
  result?: unknown;
  error?: string;
}

/** Appends new log lines and keeps only the last `limit`. */
export function appendLog(lines: string[], added: unknown, limit = LOG_LIMIT): string[] {
  const fresh = Array.isArray(added) ? added.filter((l): l is string => typeof l === 'string') : [];
  if (fresh.length === 0) return lines;
  const all = lines.concat(fresh);
  return all.length > limit ? all.slice(all.length - limit) : all;
}

/** Reads a `tool-done` payload, or null when it names no tool. */
export function asToolDone(v: unknown): ToolDone | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.name !== 'string') return null;
  const done: ToolDone = { name: o.name };
  if ('result' in o) done.result = o.result;
  if (typeof o.error === 'string') done.error = o.error;
  return done;
}

export interface ToolFollower {
  status: JobStatus | null;
  results: Record<string, ToolDone>;
  log: string[];
  /** True while the last status says the job runs. */
  running: boolean;
  /** Forgets the tool's last outcome and starts it; rejects with the core's refusal text. */
  start: (name: string, args?: unknown) => Promise<void>;
}

export function useToolFollower(): ToolFollower {
  const [status, setStatus] = useState<JobStatus | null>(null);
  const [results, setResults] = useState<Record<string, ToolDone>>({});
  const [log, setLog] = useState<string[]>([]);

  useEffect(() => {
    let live = true;
    invoke('tool_status').then(
      (answer) => {
        if (live) setStatus((prev) => asJobStatus(answer) ?? prev);
      },
      (e) => {
        // A core without the tools yet runs nothing; other failures leave the status unknown.
        if (live && isMissingCommand(e)) setStatus(null);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  useEvent<unknown>('tool-progress', (payload) => {
    if (!Array.isArray(payload)) return;
    const next = asJobStatus(payload[0]);
    if (next) setStatus(next);
    setLog((lines) => appendLog(lines, payload[1]));
  });

  useEvent<unknown>('tool-done', (payload) => {
    const done = asToolDone(payload);
    if (done) setResults((r) => ({ ...r, [done.name]: done }));
  });

  const start = useCallback(async (name: string, args?: unknown) => {
    setResults((r) => {
      if (!(name in r)) return r;
      const next = { ...r };
      delete next[name];
      return next;
    });
    await invoke('tool_start', { name, args: args ?? null });
  }, []);

  return { status, results, log, running: status?.running === true, start };
}
