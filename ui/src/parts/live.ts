// Guards for answers that arrive after the screen moved on: a view left, or a newer call of the same
// kind made meanwhile.

import { useEffect, useRef } from 'preact/hooks';

/** True while the component is shown: an answer arriving later changes nothing. */
export function useLive(): { readonly current: boolean } {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

/**
 * Hands out rounds: each call starts a new one and gives back whether that round is still the latest
 * while the component is shown, so that only the answer to the latest call is kept.
 */
export function useRounds(live: { readonly current: boolean }): () => () => boolean {
  const round = useRef(0);
  return () => {
    const mine = ++round.current;
    return () => live.current && mine === round.current;
  };
}
