// A wait that lasts: what a view says when an answer it waits for is slow to come (a network share gone
// stale answers nothing, and the buttons that wait for it would stay disabled without a word).

import { useEffect, useState } from 'preact/hooks';

/** How long a read may take before the view says that it is still under way. */
export const LONG_WAIT_MS = 4000;

/** True once `waiting` has stayed true for `after` milliseconds; false as soon as it is false again. */
export function useLongWait(waiting: boolean, after = LONG_WAIT_MS): boolean {
  const [long, setLong] = useState(false);
  useEffect(() => {
    setLong(false);
    if (!waiting) return;
    const timer = setTimeout(() => setLong(true), after);
    return () => clearTimeout(timer);
  }, [waiting, after]);
  return waiting && long;
}
