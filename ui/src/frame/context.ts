// What the frame offers to the screens.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { NavState } from '../parts/nav';

export interface Frame {
  nav: NavState;
  /** Moves to a section, optionally with a sub-view. */
  navigate: (section: string, sub?: string) => void;
  /** Moves to the view that shows a tool; that view starts the tool once it follows the tools' events. */
  navigateToStart: (section: string, sub: string, tool: string) => void;
  showGalleryMonth: (month: string) => void;
  /** Shows some backup keys in the gallery: a place of the map, or the photos of the named person. */
  showGalleryPaths: (paths: string[], person?: string) => void;
  /** Forgets the gallery's focus month once the photos view has used it. */
  clearGalleryMonth: () => void;
  /** Forgets the gallery's path filter (its chip was closed). */
  clearGalleryPaths: () => void;
  /** Shows the onboarding assistant over the page. */
  showWizard: () => void;
  /** The version for the footer (empty until the core told it). */
  version: string;
  /** The running system's name ("Linux"), for texts that name it. */
  system: string;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('screen used outside the frame');
  return frame;
}
