// What a screen knows about the maintenance job: its last status, the outcome of each finished tool
// and the log lines. Each screen that shows tools keeps its own follower.

import { useCallback, useRef, useState } from 'preact/hooks';
import { invoke } from '../platform/bridge';
import { asJobStatus, isMissingCommand, type JobStatus } from './commands';
import { appendLog as appendJobLog, useJobFollower } from './jobFollower';

export const LOG_LIMIT = 1000;

/** The payload of `tool-done`: the tool's name and either its result or its error. */
export interface ToolDone {
  name: string;
  result?: unknown;
  error?: string;
  /**
   * Set by the follower, not the core: the run ended without its result after the user asked this
   * follower to stop it. The core's error then only says the stop took effect, and the screen shows a
   * cancel rather than a failure.
   */
  cancelled?: boolean;
}

/** Appends new log lines and keeps only the last `limit` (the tools keep 1000). */
export function appendLog(lines: string[], added: unknown, limit = LOG_LIMIT): string[] {
  return appendJobLog(lines, added, limit);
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
  /**
   * Stops the running tool at the user's request: the run's outcome, if it ends without a result,
   * reads as cancelled. Errors of the command are dropped (the job's events tell what happened).
   */
  stop: () => void;
}

export function useToolFollower(): ToolFollower {
  const [results, setResults] = useState<Record<string, ToolDone>>({});
  // The tool whose stop the user asked for, until its run ends or a tool is started again.
  const stopAsked = useRef<string | null>(null);
  const job = useJobFollower<JobStatus>({
    statusCommand: 'tool_status',
    progressEvent: 'tool-progress',
    doneEvent: 'tool-done',
    readStatus: asJobStatus,
    logLimit: LOG_LIMIT,
    pauseCommand: 'tool_pause',
    stopCommand: 'tool_stop',
    onDone: (payload) => {
      const done = asToolDone(payload);
      if (!done) return;
      if (stopAsked.current === done.name) {
        stopAsked.current = null;
        if (done.result === undefined) done.cancelled = true;
      }
      setResults((r) => ({ ...r, [done.name]: done }));
    },
    // A core without the tools yet runs nothing; other failures leave the status unknown.
    onStatusError: (e, setStatus) => {
      if (isMissingCommand(e)) setStatus(null);
    },
  });

  const start = useCallback(async (name: string, args?: unknown) => {
    stopAsked.current = null;
    setResults((r) => {
      if (!(name in r)) return r;
      const next = { ...r };
      delete next[name];
      return next;
    });
    await invoke('tool_start', { name, args: args ?? null });
  }, []);

  const statusRef = useRef(job.status);
  statusRef.current = job.status;
  const jobStop = job.stop;
  const stop = useCallback(() => {
    const status = statusRef.current;
    if (status?.running) stopAsked.current = status.name;
    jobStop().catch(() => undefined);
  }, [jobStop]);

  return { status: job.status, results, log: job.log, running: job.running, start, stop };
}
