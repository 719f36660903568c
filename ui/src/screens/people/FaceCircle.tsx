// A round face picture cut out of a thumbnail by the page itself: no new image is made.

import { facePictureStyle, type FacePicture } from './model';

/** A round face picture of `size` px over the line colour; without a face, the bare circle. */
export function FaceCircle(props: { face: FacePicture | null; size: number }) {
  const style = props.face ? facePictureStyle(props.face, props.size) : { width: `${props.size}px`, height: `${props.size}px` };
  return <span class="face-pic" style={style} />;
}
