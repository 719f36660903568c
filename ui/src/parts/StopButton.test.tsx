// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n/t';
import { installFakeCore, settle } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import type { JobStatus } from './commands';
import { PauseLabel, StopButton } from './StopButton';
import { useToolFollower } from './toolFollower';
import { ToolProgress } from './ToolProgress';

const mouse = (type: string, init: MouseEventInit = {}) => new MouseEvent(type, { bubbles: true, ...init });

describe('StopButton', () => {
  let root: HTMLElement;
  let stops: number;

  beforeEach(async () => {
    root = attachRoot();
    stops = 0;
    await act(() => {
      render(<StopButton onStop={() => stops++}>Arrêter</StopButton>, root);
    });
  });
  afterEach(() => detachRoot(root));

  // Each gesture, and the stops it sends.
  const cases: { what: string; events: Event[]; stops: number }[] = [
    { what: 'a press with the main button', events: [mouse('mousedown', { button: 0 })], stops: 1 },
    {
      what: 'a press, its release and its click',
      events: [mouse('mousedown', { button: 0 }), mouse('mouseup', { button: 0 }), mouse('click', { detail: 1 })],
      stops: 1,
    },
    { what: 'a click without a press (Enter or Space)', events: [mouse('click', { detail: 0 })], stops: 1 },
    { what: 'a press with another button', events: [mouse('mousedown', { button: 2 })], stops: 0 },
  ];
  for (const c of cases)
    it(`sends ${c.stops} stop on ${c.what}`, async () => {
      const button = root.querySelector('button')!;
      await act(() => {
        for (const e of c.events) button.dispatchEvent(e);
      });
      expect(stops).toBe(c.stops);
    });

  it('sends nothing while disabled', async () => {
    await act(() => {
      render(
        <StopButton disabled onStop={() => stops++}>
          Arrêt en cours…
        </StopButton>,
        root,
      );
    });
    root.querySelector('button')!.click();
    expect(stops).toBe(0);
  });
});

it('gives a pause label the width of both its texts', async () => {
  setLanguage('fr', 'fr-FR');
  const root = attachRoot();
  await act(() => {
    render(<PauseLabel paused={false} />, root);
  });
  const label = root.querySelector('.steady-label') as HTMLElement;
  expect(label.textContent).toBe('Pause');
  expect(label.dataset.other).toBe('Reprendre');
  detachRoot(root);
});

// The reported fault: a progress event redrew the block while the button was held, the release
// landed beside it, no click came and the stop was lost.
it('stops a tool pressed once, whatever the progress events redraw before the release', async () => {
  setLanguage('fr', 'fr-FR');
  const core = installFakeCore({ tool_status: () => null, tool_stop: () => null, tool_pause: () => null });
  const root = attachRoot();
  function Probe() {
    const follower = useToolFollower();
    return <ToolProgress status={follower.status} name="duplicates_find" />;
  }
  await act(() => {
    render(<Probe />, root);
  });
  await settle();
  const status = (over: Partial<JobStatus>): JobStatus => ({
    name: 'duplicates_find',
    running: true,
    paused: false,
    done: 0,
    total: 0,
    status: '',
    ...over,
  });
  // The first event of a run comes before the tool said what it does.
  await act(() => core.emit('tool-progress', [status({}), []]));
  const stop = [...root.querySelectorAll('button')].find((b) => b.textContent === 'Arrêter')!;
  await act(() => {
    stop.dispatchEvent(mouse('mousedown', { button: 0 }));
  });
  await act(() => core.emit('tool-progress', [status({ status: 'Liste des fichiers…' }), ['10:00:00 x']]));
  await act(() => {
    root.querySelector('.progress-status')!.dispatchEvent(mouse('mouseup', { button: 0 }));
  });
  await settle();
  expect(core.argsOf('tool_stop')).toEqual([{}]);
  detachRoot(root);
});
