// Draws a screen inside a frame context, as the page's frame would, and lets its first calls settle.

import type { ComponentChildren } from 'preact';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { FrameContext, type Frame } from '../frame/context';
import { initialNav } from '../parts/nav';
import { settle } from './fakeCore';

export async function mountInFrame(node: ComponentChildren, root: HTMLElement, frame: Partial<Frame> = {}) {
  await drawInFrame(node, root, frame);
  await settle();
}

/** Draws a screen inside a frame context without waiting for anything: for tests on a fake clock, which
 * let the first calls settle themselves. */
export async function drawInFrame(node: ComponentChildren, root: HTMLElement, frame: Partial<Frame> = {}) {
  const value: Frame = {
    nav: initialNav(),
    navigate: () => undefined,
    navigateToStart: () => undefined,
    showGalleryMonth: () => undefined,
    showGalleryPaths: () => undefined,
    clearGalleryMonth: () => undefined,
    clearGalleryPaths: () => undefined,
    showWizard: () => undefined,
    version: '2.3.2',
    system: 'Linux',
    ...frame,
  };
  await act(() => {
    render(<FrameContext.Provider value={value}>{node}</FrameContext.Provider>, root);
  });
}

/** A fresh element in the document for a test to draw into. */
export function attachRoot(): HTMLElement {
  const root = document.createElement('div');
  document.body.appendChild(root);
  return root;
}

/** Unmounts what was drawn into the root and takes it out of the document. */
export function detachRoot(root: HTMLElement): void {
  render(null, root);
  root.remove();
}
