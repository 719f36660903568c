// Steps a faked clock (vi.useFakeTimers) while the fake core, which answers on zero-delay timers of its own,
// and the page catch up.

import { act } from 'preact/test-utils';
import { vi } from 'vitest';

// Taken when this module loads, before any test fakes the clock.
const realTimeout = globalThis.setTimeout;

/** Lets the fake core answer (on a zero-delay timer, which the fake clock runs 1 ms on) and the page draw. */
export async function flushFakeClock(rounds = 4) {
  for (let i = 0; i < rounds; i++)
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
      await new Promise((r) => realTimeout(r, 0));
    });
}

/** Moves the fake clock on by `ms`, then lets the answers it released arrive. */
export async function advanceFakeClock(ms: number, rounds = 4) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flushFakeClock(rounds);
}
