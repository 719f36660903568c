// A stand-in for the core behind the real bridge: answers commands from handlers and records calls.

import { act } from 'preact/test-utils';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(name: string, payload: unknown): void;
  argsOf(cmd: string): Record<string, unknown>[];
}

export function installFakeCore(handlers: Record<string, Handler> = {}): FakeCore {
  const core: FakeCore = {
    calls: [],
    handlers,
    emit(name, payload) {
      window.__velmoraBridge!.emit(name, payload);
    },
    argsOf(cmd) {
      return core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(message: string) {
          const { id, cmd, args } = JSON.parse(message) as { id: number; cmd: string; args: Record<string, unknown> };
          core.calls.push({ cmd, args });
          const bridge = window.__velmoraBridge!;
          setTimeout(async () => {
            const handler = core.handlers[cmd];
            if (!handler) {
              bridge.settle(id, false, `Command ${cmd} not found`);
              return;
            }
            try {
              bridge.settle(id, true, JSON.parse(JSON.stringify((await handler(args)) ?? null)));
            } catch (e) {
              bridge.settle(id, false, e instanceof Error ? e.message : String(e));
            }
          }, 0);
        },
      },
    },
  };
  return core;
}

/** Lets pending answers arrive and the page draw them. */
export async function settle(rounds = 4): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}
