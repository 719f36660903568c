// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n/t';
import { installFakeCore, settle, type FakeCore } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import { FacesIndicator } from './FacesIndicator';

let root: HTMLElement;
let core: FakeCore;

const job = (over: Record<string, unknown>) => ({
  name: 'faces',
  running: true,
  paused: false,
  done: 1,
  total: 4,
  status: '',
  ...over,
});

async function show() {
  await act(() => {
    render(<FacesIndicator onOpen={() => undefined} />, root);
  });
  await settle();
}

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});

afterEach(() => detachRoot(root));

describe('faces indicator', () => {
  it('shows a run that the status answer reports, then follows the events', async () => {
    core = installFakeCore({ faces_status: () => ({ analyzed: 0, progress: job({}) }) });
    await show();
    expect(root.querySelector('.faces-open')!.textContent).toBe('Visages : 25 %');
    await act(() => core.emit('faces-progress', [job({ running: false, done: 4 }), []]));
    await settle();
    expect(root.querySelector('.faces-indicator')).toBeNull();
  });

  // The end of a stopped analysis (the save of its index) takes a while: the indicator says so, from the
  // status answer or the events, and offers no pause meanwhile.
  it('says a stop is under way, in both languages, without the pause link', async () => {
    core = installFakeCore({ faces_status: () => ({ analyzed: 0, progress: job({ stopping: true }) }) });
    await show();
    expect(root.querySelector('.faces-open')!.textContent).toBe('Visages : arrêt en cours…');
    expect(root.querySelector('.faces-pause')).toBeNull();
    setLanguage('en', 'en-US');
    await act(() => core.emit('faces-progress', [job({ done: 2, stopping: true }), []]));
    await settle();
    expect(root.querySelector('.faces-open')!.textContent).toBe('Faces: stopping…');
    await act(() => core.emit('faces-progress', [job({ done: 2 }), []]));
    await settle();
    expect(root.querySelector('.faces-open')!.textContent).toBe('Faces: 50%');
    expect(root.querySelector('.faces-pause')).not.toBeNull();
  });

  it('an answer read before the run ended does not show it again', async () => {
    let answer: (v: unknown) => void = () => undefined;
    core = installFakeCore({ faces_status: () => new Promise((resolve) => (answer = resolve)) });
    await show();
    await act(() => core.emit('faces-progress', [job({ running: false, done: 4 }), []]));
    await act(() => answer({ analyzed: 3, progress: job({ done: 3 }) }));
    await settle();
    expect(root.querySelector('.faces-indicator')).toBeNull();
  });
});
