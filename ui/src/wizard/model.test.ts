import { describe, expect, it } from 'vitest';
import {
  back,
  canGoNext,
  chooseMethod,
  endView,
  finish,
  isFirst,
  isLast,
  next,
  START,
  stepAt,
  STEPS,
  type Method,
  type WizardNav,
} from './model';

/** The step ids met by pressing "Suivant" from the start, with a folder chosen. */
function walk(method: Method): string[] {
  let nav: WizardNav = chooseMethod(START, method);
  const seen = [stepAt(nav).id as string];
  while (!isLast(nav)) {
    nav = next(nav, '/backup');
    seen.push(stepAt(nav).id);
  }
  return seen;
}

describe('assistant steps', () => {
  it.each([
    ['simple', ['method', 'folder', 'monitoring', 'firstImport']],
    ['advanced', ['method', 'folder', 'client', 'monitoring', 'firstSelection']],
  ] as const)('%s walks through %j', (method, ids) => {
    expect(walk(method)).toEqual(ids);
    expect(STEPS[method].map((s) => s.id)).toEqual(ids);
  });

  it('starts on the method step of the simple method', () => {
    expect(START).toEqual({ method: 'simple', index: 0 });
    expect(isFirst(START)).toBe(true);
    expect(back(START)).toEqual(START);
  });

  it.each([
    // method, index, folder, next allowed
    ['simple', 0, '', true],
    ['simple', 1, '', false],
    ['simple', 1, '/b', true],
    ['simple', 2, '', true],
    ['simple', 3, '/b', false],
    ['advanced', 1, '', false],
    ['advanced', 2, '', true],
    ['advanced', 4, '/b', false],
  ] as const)('%s step %i with folder %j: next %s', (method, index, dir, allowed) => {
    const nav = { method, index };
    expect(canGoNext(nav, dir)).toBe(allowed);
    expect(next(nav, dir).index).toBe(allowed ? index + 1 : index);
  });

  it('choosing a method keeps the index within the new list', () => {
    expect(chooseMethod({ method: 'simple', index: 0 }, 'advanced')).toEqual({ method: 'advanced', index: 0 });
    expect(chooseMethod({ method: 'advanced', index: 4 }, 'simple')).toEqual({ method: 'simple', index: 3 });
    expect(stepAt({ method: 'advanced', index: 2 }).id).toBe('client');
  });

  it('back goes one step at a time to the first', () => {
    let nav: WizardNav = { method: 'advanced', index: 3 };
    const ids = [];
    while (!isFirst(nav)) {
      nav = back(nav);
      ids.push(stepAt(nav).id);
    }
    expect(ids).toEqual(['client', 'folder', 'method']);
  });

  it.each([
    ['simple', 'takeout'],
    ['advanced', 'sync'],
  ] as const)('%s ends on import/%s', (method, sub) => {
    expect(endView(method)).toEqual({ section: 'import', sub });
  });
});

describe('finishing', () => {
  function core(refuse: string | null) {
    const calls: [string, unknown][] = [];
    const send = async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === refuse) throw `${cmd} refused`;
      return null;
    };
    return { calls, send };
  }

  it.each([
    [false, null, [['settings_update', { patch: { onboardingDone: true } }]], null],
    [
      true,
      null,
      [
        ['autostart_set', { enabled: true }],
        ['settings_update', { patch: { onboardingDone: true } }],
      ],
      null,
    ],
    [true, 'autostart_set', [['autostart_set', { enabled: true }]], 'autostart_set refused'],
    [false, 'settings_update', [['settings_update', { patch: { onboardingDone: true } }]], 'settings_update refused'],
  ] as const)('autostart %s, refusing %s', async (autostart, refuse, sent, answer) => {
    const c = core(refuse);
    const answered = await finish(
      () => c.send('autostart_set', { enabled: true }),
      () => c.send('settings_update', { patch: { onboardingDone: true } }),
      autostart,
    );
    expect(answered).toBe(answer);
    expect(c.calls).toEqual(sent);
  });
});
