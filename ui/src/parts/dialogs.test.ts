// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../test/fakeCore';
import { chooseFile, chooseFolder } from './dialogs';

describe('dialogs', () => {
  it('answers the chosen folder or null when cancelled', async () => {
    const core = installFakeCore({ 'plugin:dialog|open': () => '/media/disk/Photos' });
    await expect(chooseFolder('/media/disk')).resolves.toBe('/media/disk/Photos');
    core.handlers['plugin:dialog|open'] = () => null;
    await expect(chooseFolder('')).resolves.toBeNull();
    expect(core.argsOf('plugin:dialog|open')).toEqual([
      { directory: true, multiple: false, defaultPath: '/media/disk' },
      { directory: true, multiple: false },
    ]);
  });

  it('asks for one file through its filter', async () => {
    const core = installFakeCore({ 'plugin:dialog|open': () => ['/home/u/client_secret.json'] });
    await expect(chooseFile('Identifiant Google (JSON)', ['json'])).resolves.toBe('/home/u/client_secret.json');
    expect(core.argsOf('plugin:dialog|open')).toEqual([
      { directory: false, multiple: false, filters: [{ name: 'Identifiant Google (JSON)', extensions: ['json'] }] },
    ]);
  });
});
