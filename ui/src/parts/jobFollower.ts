// What a screen knows about one long job of the core: its last status, the log lines of its progress
// events, and the pause and stop that steer it. The import views, the tools and the Google Photos
// view each keep their own follower; the job's status record stays the job's own.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../platform/bridge';
import { useEvent } from './commands';

/** Appends new log lines (what is not text is left out) and keeps only the last `limit`. */
export function appendLog(lines: string[], added: unknown, limit: number): string[] {
  const fresh = Array.isArray(added) ? added.filter((l): l is string => typeof l === 'string') : [];
  if (fresh.length === 0) return lines;
  const all = lines.concat(fresh);
  return all.length > limit ? all.slice(all.length - limit) : all;
}

/** The least a job's status record says: whether it runs and whether it is paused. */
export interface RunState {
  running: boolean;
  paused: boolean;
}

export interface JobFollowerSpec<S extends RunState> {
  /** The command that answers the current status, and its arguments. */
  statusCommand: string;
  /** Arguments sent with every command of the job (the status, pause and stop), e.g. an import's kind. */
  args?: Record<string, unknown>;
  /** The events: `progress` carries [status, new log lines], `done` ends a run. */
  progressEvent: string;
  doneEvent: string;
  /** Reads the status record; null when the value is not one. */
  readStatus: (v: unknown) => S | null;
  /** The number of log lines kept. */
  logLimit: number;
  pauseCommand: string;
  stopCommand: string;
  /** Called with the payload of every done event. */
  onDone?: (payload: unknown) => void;
  /** Called when the first status read fails; without it the status stays unknown (null). */
  onStatusError?: (error: unknown, setStatus: (s: S | null) => void) => void;
}

export interface JobFollower<S extends RunState> {
  status: S | null;
  log: string[];
  /** True while the last status says the job runs. */
  running: boolean;
  paused: boolean;
  /** Empties the log (a new run starts). */
  clearLog: () => void;
  /** Sends the pause command with `paused`; rejects with the core's refusal text. */
  pause: (paused: boolean) => Promise<void>;
  /** Sends the stop command; rejects with the core's refusal text. */
  stop: () => Promise<void>;
  /** Reads the status again (an answer that comes after one of the job's events is dropped). */
  refresh: () => Promise<void>;
}

export function useJobFollower<S extends RunState>(spec: JobFollowerSpec<S>): JobFollower<S> {
  const [status, setStatus] = useState<S | null>(null);
  const [log, setLog] = useState<string[]>([]);
  const live = useRef(true);
  const specRef = useRef(spec);
  specRef.current = spec;
  const argsKey = JSON.stringify(spec.args ?? {});
  // Counts the job's events: a status answer read before the last of them is older than what they
  // told (a run that ended meanwhile would look running again), so it is dropped.
  const events = useRef(0);

  const read = useCallback(async () => {
    const s = specRef.current;
    const seen = events.current;
    try {
      const answer = await invoke(s.statusCommand, s.args ?? {});
      if (events.current !== seen) return;
      const next = s.readStatus(answer);
      if (live.current && next) setStatus(next);
    } catch (e) {
      if (live.current && s.onStatusError) s.onStatusError(e, setStatus);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void read();
    return () => {
      live.current = false;
    };
  }, [spec.statusCommand, argsKey]);

  useEvent<unknown>(spec.progressEvent, (payload) => {
    events.current++;
    if (!Array.isArray(payload)) return;
    const next = specRef.current.readStatus(payload[0]);
    if (next) setStatus(next);
    setLog((lines) => appendLog(lines, payload[1], specRef.current.logLimit));
  });

  useEvent<unknown>(spec.doneEvent, (payload) => {
    events.current++;
    specRef.current.onDone?.(payload);
  });

  const clearLog = useCallback(() => setLog([]), []);
  const pause = useCallback(async (paused: boolean) => {
    const s = specRef.current;
    await invoke(s.pauseCommand, { ...(s.args ?? {}), paused });
  }, []);
  const stop = useCallback(async () => {
    const s = specRef.current;
    await invoke(s.stopCommand, { ...(s.args ?? {}) });
  }, []);

  return {
    status,
    log,
    running: status?.running === true,
    paused: status?.paused === true,
    clearLog,
    pause,
    stop,
    refresh: read,
  };
}
