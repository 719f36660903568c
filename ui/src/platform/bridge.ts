// The one module that knows how the page talks to the core. Calls go out through WebKit's script
// message handler `velmora`; the shell answers through `window.__velmoraBridge`.

export type Unlisten = () => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (text: string) => void;
}

interface PageBridge {
  settle(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
  drop(paths: string[]): void;
  drag(over: boolean): void;
}

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __velmoraBridge?: PageBridge;
    __velmoraTestHooks?: boolean;
    __velmora?: { invoke: typeof invoke; listen: typeof listen };
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

let nextId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const dropListeners = new Set<(paths: string[]) => void>();
const dragListeners = new Set<(over: boolean) => void>();
let dragOver = false;

function tellDragState(over: boolean): void {
  if (over === dragOver) return;
  dragOver = over;
  for (const cb of [...dragListeners]) cb(over);
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

const pageBridge: PageBridge = {
  settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(errorText(value));
  },
  emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (e) {
        console.error(`listener of ${name} failed`, e);
      }
    }
  },
  drop(paths) {
    // A drop ends the drag even when the shell's leave has not come (or comes after it).
    tellDragState(false);
    const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
    for (const cb of [...dropListeners]) cb(list);
  },
  drag(over) {
    tellDragState(over === true);
  },
};

/** Sends one command with its named arguments; resolves with the answer, rejects with the error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const handler = window.webkit?.messageHandlers?.velmora;
    if (!handler) {
      reject(`no connection to the core (${cmd})`);
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(errorText(e));
    }
  });
}

/** Calls `cb` with the payload of every `event` from the core until the returned function is called. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = cb as (payload: unknown) => void;
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

/** Calls `cb` with the paths of the files dropped onto the window until the returned function is called. */
export function onDrop(cb: (paths: string[]) => void): Unlisten {
  dropListeners.add(cb);
  return () => {
    dropListeners.delete(cb);
  };
}

/**
 * Calls `cb` with true when files start being dragged over the window and with false when they leave it
 * or are dropped, until the returned function is called. Only changes are reported.
 */
export function onDragState(cb: (over: boolean) => void): Unlisten {
  dragListeners.add(cb);
  return () => {
    dragListeners.delete(cb);
  };
}

/** Whether files are being dragged over the window now (a view shown mid-drag starts highlighted). */
export function isDragOver(): boolean {
  return dragOver;
}

function encodeSegment(segment: string): string {
  // encodeURIComponent leaves !'()* alone; they would end a CSS url() or a quoted attribute early.
  return encodeURIComponent(segment).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

/** The address under which the web view reads a local file (absolute path). */
export function assetUrl(path: string): string {
  const absolute = path.startsWith('/') ? path : '/' + path;
  return 'asset://localhost' + absolute.split('/').map(encodeSegment).join('/');
}

/** A CSS `url()` value for a local file. */
export function cssAssetUrl(path: string): string {
  return `url("${assetUrl(path)}")`;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  directory: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/** Opens the shell's file or folder dialog; answers the chosen path(s), or null when cancelled. */
export function openDialog(opts: DialogOptions): Promise<string | string[] | null> {
  const args: Record<string, unknown> = { directory: opts.directory, multiple: opts.multiple ?? false };
  if (opts.title !== undefined) args.title = opts.title;
  if (opts.filters !== undefined) args.filters = opts.filters;
  if (opts.defaultPath) args.defaultPath = opts.defaultPath;
  return invoke<string | string[] | null>('plugin:dialog|open', args);
}

if (typeof window !== 'undefined') {
  window.__velmoraBridge = pageBridge;
  if (window.__velmoraTestHooks === true) window.__velmora = { invoke, listen };
}
