// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type Handler } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { SyncView } from './SyncView';
import { unreadSettingsRows } from '../../test/unreadSettings';

const CLIENT = '/data/client_secret.json';
const PICKER = 'https://photos.google.com/picker/s1';

const idle = {
  running: false,
  paused: false,
  status: '',
  pickerUri: '',
  total: 0,
  downloaded: 0,
  skipped: 0,
  failed: 0,
  bytes: 0,
  failedItems: 0,
};

/** A core whose sync information and selection the handlers change as the real one would. */
function syncCore(start: { client?: boolean; accounts?: string[]; selection?: unknown; status?: unknown }, extra: Record<string, Handler> = {}) {
  const world = {
    client: start.client ?? true,
    accounts: start.accounts ?? ['me@example.com'],
    account: (start.accounts ?? ['me@example.com'])[0] ?? '',
    chain: false,
    selection: start.selection ?? null,
  };
  const core = installFakeCore({
    sync_info: () => ({
      clientSecretPath: world.client ? CLIENT : null,
      clientError: null,
      accounts: world.accounts,
      account: world.account,
      chainSessions: world.chain,
      scopeMissing: false,
    }),
    sync_restore: () => world.selection,
    sync_status: () => start.status ?? idle,
    sync_set_client: () => {
      world.client = true;
      return CLIENT;
    },
    sync_new_session: () => {
      world.selection = { pickerUri: PICKER, mediaItemsSet: false, expireTime: '' };
      return PICKER;
    },
    sync_start: () => null,
    sync_pause: () => null,
    sync_stop: () => null,
    open_url: () => null,
    settings_update: (args) => {
      const patch = args.patch as Record<string, unknown>;
      if (typeof patch.account === 'string') world.account = patch.account;
      if (typeof patch.chainSessions === 'boolean') world.chain = patch.chainSessions;
      return {};
    },
    sync_disconnect: (args) => {
      world.accounts = world.accounts.filter((a) => a !== args.email);
      world.account = world.accounts[0] ?? '';
      return null;
    },
    ...extra,
  });
  return { core, world };
}

describe('SyncView', () => {
  let root: HTMLElement;
  let navigated: [string, string | undefined][];

  beforeEach(() => {
    root = attachRoot();
    navigated = [];
    setLanguage('fr', 'fr-FR');
  });
  afterEach(() => detachRoot(root));

  const q = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const show = () => mountInFrame(<SyncView />, root, { navigate: (s, sub) => navigated.push([s, sub]) });
  const click = async (id: string) => {
    await act(() => q(id)!.click());
    await settle();
  };

  it.each([
    ['fr', 'fr-FR', 3, '3 vignettes non créées : créez-les dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).'],
    ['fr', 'fr-FR', 1, '1 vignette non créée : créez-la dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).'],
    ['en', 'en-US', 2, '2 thumbnails not made: create them in Backup › Check and tidy up (“Create missing thumbnails”).'],
  ] as const)('says how many thumbnails a run left unmade, and where to make them (%s, %s, %i)', async (lang, locale, n, said) => {
    setLanguage(lang, locale);
    const { core } = syncCore({});
    await show();
    expect(q('sync-thumbnails-left')).toBeNull();
    // Not while the run goes on: its end says it.
    await act(() => core.emit('sync-progress', [{ ...idle, running: true, total: 4, downloaded: 2, thumbnailsMissing: n }, []]));
    expect(q('sync-thumbnails-left')).toBeNull();
    await act(() => core.emit('sync-progress', [{ ...idle, total: 4, downloaded: 4, thumbnailsMissing: n }, []]));
    await act(() => core.emit('sync-done', null));
    await settle();
    expect(q('sync-thumbnails-left')!.textContent).toBe(said);
    expect(q('sync-thumbnails-left')!.className).toBe('warn');
  });

  it('shows nothing until the sync information is read', async () => {
    installFakeCore({ sync_status: () => idle });
    await show();
    expect(root.innerHTML).toBe('');
  });

  it.each([
    ['fr', 'fr-FR', 'Impossible de lire les comptes : Too many open files (os error 24)'],
    ['en', 'en-US', 'Could not read the accounts: Too many open files (os error 24)'],
  ] as const)('says why the accounts could not be read, never that none is connected (%s)', async (lang, locale, why) => {
    setLanguage(lang, locale);
    syncCore(
      {},
      {
        sync_info: () => {
          throw new Error(why);
        },
      },
    );
    await show();
    expect(q('sync-info-error')!.textContent).toBe(why);
    expect(q('sync-info-error')!.className).toBe('error');
    // Nothing offers to connect an account or to prepare Google.
    expect(q('sync-main-button')).toBeNull();
    expect(root.textContent).not.toContain('Connecter mon compte Google');
    expect(root.textContent).not.toContain('Connect my Google account');
  });

  // Settings that cannot be read fail the sync information with their own text: the view says which
  // file and what to do, then that text, once.
  it.each(unreadSettingsRows)('says once which settings file could not be read and what to do (%s)', async (lang, locale, why, said) => {
    setLanguage(lang, locale);
    const fail = () => {
      throw new Error(why);
    };
    syncCore({}, { sync_info: fail, settings_get: fail });
    await show();
    expect(q('sync-settings-error')!.textContent).toBe(said + why);
    expect(q('sync-settings-error')!.className).toBe('error');
    expect(q('sync-info-error')).toBeNull();
    expect(root.textContent!.split(why)).toHaveLength(2);
    expect(q('sync-main-button')).toBeNull();
  });

  it('without a client file leads to the guide, and a dropped JSON file makes it ready', async () => {
    const { core } = syncCore({ client: false, accounts: [] });
    await show();
    expect(q('sync-main-button')!.textContent).toBe('Préparer Google (10 min, une seule fois)');
    await click('sync-main-button');
    expect(navigated).toEqual([['help', 'guide']]);

    // Files dragged over the window highlight the drop zone until they leave.
    await act(() => window.__velmoraBridge!.drag(true));
    expect(q('sync-drop-zone')!.classList.contains('over')).toBe(true);
    await act(() => window.__velmoraBridge!.drag(false));
    expect(q('sync-drop-zone')!.classList.contains('over')).toBe(false);

    await act(() => window.__velmoraBridge!.drop(['/home/me/photo.png']));
    expect(q('sync-error')!.textContent).toBe(
      'Déposez le fichier .json téléchargé depuis Google (client_secret_….json).',
    );
    expect(core.argsOf('sync_set_client')).toEqual([]);

    await act(() => window.__velmoraBridge!.drop(['/home/me/photo.png', '/home/me/client_secret_9.JSON']));
    await settle();
    expect(core.argsOf('sync_set_client')).toEqual([{ path: '/home/me/client_secret_9.JSON' }]);
    expect(q('sync-error')).toBeNull();
    expect(q('sync-main-button')!.textContent).toBe('Connecter mon compte Google');
    expect(q('sync-drop-zone')!.classList.contains('ready')).toBe(true);
  });

  it('signs in, then reads the selection', async () => {
    const { core, world } = syncCore({ accounts: [] }, {});
    core.handlers.sync_connect = () => {
      world.accounts = ['me@example.com'];
      world.account = 'me@example.com';
      return 'me@example.com';
    };
    await show();
    expect(core.argsOf('sync_restore')).toEqual([]); // no account: no selection read
    await click('sync-main-button');
    expect(core.argsOf('sync_connect')).toEqual([{}]);
    expect(core.argsOf('sync_restore')).toEqual([{}]);
    expect(q('sync-main-button')!.textContent).toBe('Choisir mes photos sur Google');
    expect(q('sync-account')!.textContent).toBe('me@example.com');
  });

  it('shows a failed sign-in and clears the connecting state', async () => {
    const { core } = syncCore({ accounts: [] }, {
      sync_connect: () => {
        throw new Error('Connexion annulée.');
      },
    });
    await show();
    await click('sync-main-button');
    expect(q('sync-error')!.textContent).toBe('Connexion annulée.');
    expect(q('sync-main-button')!.textContent).toBe('Connecter mon compte Google');
    expect((q('sync-main-button') as HTMLButtonElement).disabled).toBe(false);
    expect(core.argsOf('sync_connect').length).toBe(1);
  });

  it('picks photos: a new session, then the run; a selection opened before is reopened instead', async () => {
    const { core } = syncCore({});
    await show();
    await click('sync-main-button');
    expect(core.calls.map((c) => c.cmd).filter((c) => /^sync_(new_session|start)$/.test(c))).toEqual([
      'sync_new_session',
      'sync_start',
    ]);
    // The selection read back is not picked yet: the button resumes it through the browser.
    expect(q('sync-main-button')!.textContent).toBe('Reprendre ma sélection');
    expect(q('sync-other-account-hint')!.textContent).toContain('me@example.com');
    await click('sync-main-button');
    expect(core.argsOf('open_url')).toEqual([{ url: PICKER }]);
    expect(core.argsOf('sync_new_session').length).toBe(1);
    expect(core.argsOf('sync_start').length).toBe(2);

    await click('sync-new-selection');
    expect(core.argsOf('sync_new_session').length).toBe(2);
    expect(core.argsOf('sync_start').length).toBe(3);
  });

  it('follows a run: waiting, progress, pause and stop, then the selection read again', async () => {
    const { core, world } = syncCore({ selection: { pickerUri: PICKER, mediaItemsSet: true, expireTime: '' } });
    await show();
    expect(q('sync-main-button')!.textContent).toBe('Télécharger ma sélection');
    await click('sync-main-button');
    expect(core.argsOf('sync_start')).toEqual([{}]);

    await act(() => core.emit('sync-progress', [{ ...idle, running: true, pickerUri: PICKER, waiting: true }, ['10:00:00 a']]));
    expect(q('sync-main-button')!.textContent).toBe('Rouvrir la page Google');
    expect(q('sync-progress')).toBeNull();
    await act(() =>
      core.emit('sync-progress', [
        { ...idle, running: true, paused: true, status: 'Téléchargement', total: 1200, downloaded: 3, skipped: 2, failed: 1, bytes: 2048 },
        ['10:00:01 b'],
      ]),
    );
    expect(q('sync-sentence')!.textContent).toBe('En pause. Téléchargement');
    expect(q('sync-progress-line')!.textContent).toBe('6 / 1\u202f200 · 3 téléchargées · 2 déjà là · 1 échec · 2 Ko');
    expect(root.querySelector('.progress-fill.paused')).not.toBeNull();
    expect(q('sync-pause')!.textContent).toBe('Reprendre');
    await click('sync-pause');
    await click('sync-stop');
    expect(core.argsOf('sync_pause')).toEqual([{ paused: false }]);
    expect(core.argsOf('sync_stop')).toEqual([{}]);
    expect(root.querySelector('.log-lines')!.textContent).toBe('10:00:00 a\n10:00:01 b');

    world.selection = null;
    await act(() => core.emit('sync-progress', [{ ...idle, status: 'Terminé : 3 téléchargées', failedItems: 1 }, []]));
    await act(() => core.emit('sync-done', null));
    await settle();
    expect(core.argsOf('sync_restore').length).toBe(2);
    expect(q('sync-last-status')!.textContent).toBe('Terminé : 3 téléchargées');
    expect(q('sync-retry')!.textContent).toBe('Réessayer les échecs (1)');
    expect(q('sync-pause')).toBeNull();
  });

  it('shows a refused start as the error line and clears busy', async () => {
    syncCore({}, {
      sync_start: () => {
        throw new Error('Une synchronisation est en cours.');
      },
    });
    await show();
    await click('sync-main-button');
    expect(q('sync-error')!.textContent).toBe('Une synchronisation est en cours.');
    expect((q('sync-main-button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('opened during a run between two pages of a block, shows the download, not the wait', async () => {
    const downloading = { ...idle, running: true, pickerUri: PICKER, total: 100, downloaded: 100, status: 'Sélection confirmée. Téléchargement en cours...' };
    const { core } = syncCore({ status: downloading, selection: { pickerUri: PICKER, mediaItemsSet: true, expireTime: '' } });
    await show();
    expect(q('sync-view')!.dataset.stage).toBe('running');
    expect(q('sync-sentence')!.textContent).toBe('Sélection confirmée. Téléchargement en cours...');
    expect(q('sync-progress')).not.toBeNull();
    await act(() => core.emit('sync-progress', [{ ...downloading, total: 200, downloaded: 150 }, []]));
    expect(q('sync-view')!.dataset.stage).toBe('running');
    await act(() => core.emit('sync-progress', [{ ...downloading, status: 'Bloc 2 prêt', pickerUri: `${PICKER}2`, waiting: true }, []]));
    expect(q('sync-view')!.dataset.stage).toBe('waiting');
    expect(q('sync-main-button')!.textContent).toBe('Rouvrir la page Google');
  });

  it('keeps a selection it could not read: the error is shown and no new selection replaces it', async () => {
    let failing = true;
    const { core } = syncCore({ selection: { pickerUri: PICKER, mediaItemsSet: true, expireTime: '' } }, {});
    const stored = core.handlers.sync_restore;
    core.handlers.sync_restore = (args) => {
      if (failing) throw new Error('Erreur Picker API session : 503 Service Unavailable');
      return stored(args);
    };
    await show();
    expect(q('sync-error')!.textContent).toBe('Erreur Picker API session : 503 Service Unavailable');
    // Picking asks again, fails again, and stops there.
    await click('sync-main-button');
    expect(q('sync-error')!.textContent).toBe('Erreur Picker API session : 503 Service Unavailable');
    expect(core.argsOf('sync_restore').length).toBe(2);
    expect(core.argsOf('sync_new_session')).toEqual([]);
    expect(core.argsOf('sync_start')).toEqual([]);
    // Once Google answers, the picked selection is offered for download, as it was.
    failing = false;
    await click('sync-main-button');
    expect(core.argsOf('sync_new_session')).toEqual([]);
    expect(core.argsOf('sync_start')).toEqual([{}]);
    expect(q('sync-error')).toBeNull();
    expect(q('sync-main-button')!.textContent).toBe('Télécharger ma sélection');
  });

  it('shows one account in bold and two in a drop-down that switches account', async () => {
    const { core } = syncCore({ accounts: ['a@example.com', 'b@example.com'], selection: { pickerUri: PICKER, mediaItemsSet: true, expireTime: '' } });
    await show();
    expect(q('sync-account')).toBeNull();
    const select = q('sync-account-select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['a@example.com', 'b@example.com']);
    await act(() => {
      select.value = 'b@example.com';
      select.dispatchEvent(new Event('change'));
    });
    await settle();
    expect(core.argsOf('settings_update')).toEqual([
      { patch: { account: 'b@example.com', lastSessionId: '', lastPageToken: '' } },
    ]);
    expect((q('sync-account-select') as HTMLSelectElement).value).toBe('b@example.com');
    expect(q('sync-main-button')!.textContent).toBe('Choisir mes photos sur Google'); // the selection is forgotten

    await click('sync-disconnect');
    expect(core.argsOf('sync_disconnect')).toEqual([{ email: 'b@example.com' }]);
    expect(q('sync-account-select')).toBeNull();
    expect(q('sync-account')!.textContent).toBe('a@example.com');
  });

  it('sends the chaining choice and shows what the core kept', async () => {
    const { core } = syncCore({});
    await show();
    const box = q('sync-chain') as HTMLInputElement;
    expect(box.checked).toBe(false);
    await act(() => box.click());
    await settle();
    expect(core.argsOf('settings_update')).toEqual([{ patch: { chainSessions: true } }]);
    expect((q('sync-chain') as HTMLInputElement).checked).toBe(true);
  });

  it('says why the sync information could not be read again after the chaining choice was saved', async () => {
    const { core } = syncCore({});
    await show();
    const read = core.handlers.sync_info;
    const why = 'Impossible de lire les comptes : Too many open files (os error 24)';
    core.handlers.sync_info = () => {
      throw new Error(why);
    };
    await act(() => q('sync-chain')!.click());
    await settle();
    expect(core.argsOf('settings_update')).toEqual([{ patch: { chainSessions: true } }]);
    expect(q('sync-error')!.textContent).toBe(why);

    // Read again with the next choice: the line goes and the box shows what the core kept.
    core.handlers.sync_info = read;
    await act(() => q('sync-chain')!.click());
    await settle();
    expect(q('sync-error')).toBeNull();
    expect((q('sync-chain') as HTMLInputElement).checked).toBe(true);
  });

  it('stops listening to drops when it leaves', async () => {
    const { core } = syncCore({ client: false, accounts: [] });
    await show();
    await act(() => detachRoot(root));
    window.__velmoraBridge!.drop(['/x/client.json']);
    await settle();
    expect(core.argsOf('sync_set_client')).toEqual([]);
    root = attachRoot();
  });
});
