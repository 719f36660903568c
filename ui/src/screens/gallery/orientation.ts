// Photos the viewer turns itself. The thumbnails are turned by the photo's EXIF orientation whatever
// form the camera stored it in; the web view's decoder honours only the standard form (one short) and
// shows the others as stored. The core reads the entry as the thumbnail maker did, and the viewer
// turns a photo whose entry the web view leaves aside, so that the photo stands as its thumbnail does.

/** The EXIF orientation the viewer must apply itself, from the core's `photo_orientation` answer. */
export function turnToApply(answer: unknown): number {
  if (!answer || typeof answer !== 'object') return 1;
  const { orientation, standard } = answer as { orientation?: unknown; standard?: unknown };
  if (standard !== false || typeof orientation !== 'number') return 1;
  return Number.isInteger(orientation) && orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// The CSS transform that turns the stored picture upright, for each EXIF orientation (y down).
const TRANSFORMS: Record<number, string> = {
  2: 'scaleX(-1)',
  3: 'rotate(180deg)',
  4: 'scaleY(-1)',
  5: 'rotate(90deg) scaleY(-1)',
  6: 'rotate(90deg)',
  7: 'rotate(90deg) scaleX(-1)',
  8: 'rotate(-90deg)',
};

/** The transform for an EXIF orientation; undefined for 1 or a value out of range. */
export function turnTransform(orientation: number): string | undefined {
  return TRANSFORMS[orientation];
}

/** Whether the orientation swaps the picture's sides (a quarter turn, mirrored or not). */
export function swapsSides(orientation: number): boolean {
  return orientation >= 5 && orientation <= 8;
}
