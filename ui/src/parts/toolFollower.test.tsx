// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n/t';
import { installFakeCore, settle, type FakeCore } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import type { JobStatus } from './commands';
import { appendLog, asToolDone, useToolFollower, type ToolFollower } from './toolFollower';
import { showsToolProgress, toolStatusLine, ToolProgress } from './ToolProgress';

const job = (over: Partial<JobStatus>): JobStatus => ({
  name: 'integrity_check',
  running: true,
  paused: false,
  done: 0,
  total: 0,
  status: 'Vérification',
  ...over,
});

describe('tool follower pieces', () => {
  it('keeps only the last 1000 log lines and ignores what is not text', () => {
    const start = Array.from({ length: 999 }, (_, i) => `l${i}`);
    const next = appendLog(start, ['a', 3, 'b']);
    expect(next.length).toBe(1000);
    expect(next[0]).toBe('l1');
    expect(next.slice(-2)).toEqual(['a', 'b']);
    expect(appendLog(start, null)).toBe(start);
  });

  it('reads done payloads', () => {
    expect(asToolDone({ name: 'mirror', result: { copied: 1 } })).toEqual({ name: 'mirror', result: { copied: 1 } });
    expect(asToolDone({ name: 'x', error: 'outil inconnu : x' })).toEqual({ name: 'x', error: 'outil inconnu : x' });
    expect(asToolDone({ result: 1 })).toBeNull();
    expect(asToolDone(null)).toBeNull();
  });

  it('writes the status line with counts or sizes', () => {
    setLanguage('en', 'en-US');
    expect(toolStatusLine(job({ done: 1200, total: 5000 }))).toBe('Vérification 1,200 / 5,000');
    expect(toolStatusLine(job({ name: 'ffmpeg_install', status: 'FFmpeg', done: 1536, total: 1048576 }))).toBe(
      'FFmpeg 1.5 KB / 1 MB',
    );
    expect(toolStatusLine(job({}))).toBe('Vérification');
    setLanguage('fr', 'fr-FR');
  });

  it('shows a tool block only for its own tool while it runs or has a total', () => {
    expect(showsToolProgress(job({}), 'integrity_check')).toBe(true);
    expect(showsToolProgress(job({}), 'mirror')).toBe(false);
    expect(showsToolProgress(job({ running: false, total: 0 }), 'integrity_check')).toBe(false);
    expect(showsToolProgress(job({ running: false, total: 10, done: 10 }), 'integrity_check')).toBe(true);
    expect(showsToolProgress(null, 'integrity_check')).toBe(false);
  });
});

describe('useToolFollower', () => {
  let root: HTMLElement;
  let follower: ToolFollower;
  let core: FakeCore;

  function Probe() {
    follower = useToolFollower();
    return <ToolProgress status={follower.status} name="integrity_check" />;
  }

  beforeEach(() => {
    root = attachRoot();
    setLanguage('fr', 'fr-FR');
  });
  afterEach(() => {
    detachRoot(root);
  });

  async function show() {
    await act(() => {
      render(<Probe />, root);
    });
    await settle();
  }

  it('treats a core without tools as nothing running', async () => {
    core = installFakeCore({});
    await show();
    expect(follower.status).toBeNull();
    expect(follower.running).toBe(false);
    expect(root.innerHTML).toBe('');
  });

  it('follows progress, logs and outcomes, and forgets an outcome when the tool starts again', async () => {
    core = installFakeCore({
      tool_status: () => job({ running: false, name: '' }),
      tool_start: () => null,
      tool_pause: () => null,
      tool_stop: () => null,
    });
    await show();
    expect(follower.running).toBe(false);
    await act(() => {
      core.emit('tool-progress', [job({ done: 2, total: 4 }), ['12:00:00 a']]);
      core.emit('tool-progress', [job({ done: 3, total: 4, paused: true }), ['12:00:01 b']]);
    });
    expect(follower.running).toBe(true);
    expect(follower.log).toEqual(['12:00:00 a', '12:00:01 b']);
    expect(root.querySelector('.progress-status')!.textContent).toBe('Vérification 3 / 4');
    expect(root.querySelector('.progress-fill')!.classList.contains('paused')).toBe(true);
    const [resume, stop] = [...root.querySelectorAll('button')];
    expect(resume.textContent).toBe('Reprendre');
    await act(() => {
      resume.click();
      stop.click();
    });
    await settle();
    expect(core.argsOf('tool_pause')).toEqual([{ paused: false }]);
    expect(core.argsOf('tool_stop')).toEqual([{}]);

    await act(() => {
      core.emit('tool-done', { name: 'integrity_check', result: { issues: [] } });
    });
    expect(follower.results.integrity_check).toEqual({ name: 'integrity_check', result: { issues: [] } });
    await act(async () => {
      await follower.start('integrity_check');
    });
    expect(follower.results.integrity_check).toBeUndefined();
    expect(core.argsOf('tool_start')).toEqual([{ name: 'integrity_check', args: null }]);
  });

  it('passes a refusal back to the caller', async () => {
    core = installFakeCore({
      tool_status: () => job({ running: false }),
      tool_start: () => {
        throw new Error('Un outil est déjà en cours.');
      },
    });
    await show();
    await expect(follower.start('mirror', { x: 1 })).rejects.toBe('Un outil est déjà en cours.');
  });

  it('stops listening when the screen goes', async () => {
    core = installFakeCore({ tool_status: () => job({ running: false }) });
    await show();
    const before = follower;
    render(null, root);
    core.emit('tool-progress', [job({ done: 1, total: 2 }), ['x']]);
    expect(before.log).toEqual([]);
  });
});
