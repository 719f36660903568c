// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n/t';
import { installFakeCore, settle } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import { UpdateAction } from './UpdateAction';

let root: HTMLElement;
beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});
afterEach(() => {
  detachRoot(root);
});

const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);

describe('update action', () => {
  it('downloads a non-installable offer through the browser', async () => {
    const core = installFakeCore({ open_url: () => null });
    await act(() => {
      render(<UpdateAction offer={{ available: true, version: '2.4.0', url: 'https://velmora.example/downloads/x' }} />, root);
    });
    expect(buttons()).toEqual(['Télécharger']);
    await act(() => root.querySelector('button')!.click());
    await settle();
    expect(core.argsOf('open_url')).toEqual([{ url: 'https://velmora.example/downloads/x' }]);
  });

  it('follows the download, shows a failed outcome and offers the install again', async () => {
    const core = installFakeCore({
      update_install: () => null,
      update_cancel: () => null,
    });
    await act(() => {
      render(<UpdateAction offer={{ available: true, version: '2.4.0', installable: true }} />, root);
    });
    await act(() => root.querySelector('button')!.click());
    await settle();
    expect(core.argsOf('update_install')).toEqual([{}]);
    await act(() => core.emit('update-progress', { name: 'update', running: true, paused: false, done: 1, total: 3, status: '' }));
    expect(root.textContent).toContain('Téléchargement… 33 %');
    // After the download the core unpacks and checks the new version: its own texts, without a bar.
    for (const text of ['Installation de la mise à jour…', 'Vérification de la nouvelle version…']) {
      await act(() => core.emit('update-progress', { name: 'update', running: true, paused: false, done: 0, total: 0, status: text }));
      expect(root.textContent).toContain(text);
      expect(root.textContent).not.toContain('Téléchargement');
      expect(root.querySelector('.update-bar')).toBeNull();
      expect(buttons()).toEqual(['Annuler']);
    }
    await act(() => core.emit('update-done', { ok: false, error: 'Empreinte SHA-256 inattendue, fichier rejeté' }));
    expect(root.querySelector('.error')!.textContent).toBe('Empreinte SHA-256 inattendue, fichier rejeté');
    expect(buttons()).toEqual(['Installer maintenant']);
    await act(() => core.emit('update-done', { ok: true, quit: true }));
    expect(root.textContent).toBe("L'installation démarre, Velmora va se fermer.");
  });

  // Shows the offer in the banner and the Settings screen at once, starts the install from the first,
  // lets it report `progress`, then presses its cancel.
  async function installAndCancel(progress: { done: number; total: number; status: string }) {
    const core = installFakeCore({ update_install: () => null, update_cancel: () => null });
    const offered = { available: true, version: '2.4.0', installable: true };
    await act(() => {
      render(
        <div>
          <UpdateAction offer={offered} onLater={() => undefined} />
          <UpdateAction offer={offered} />
        </div>,
        root,
      );
    });
    await act(() => root.querySelector('button')!.click());
    await settle();
    await act(() => core.emit('update-progress', { name: 'update', running: true, paused: false, ...progress }));
    await act(() => {
      root.querySelector('button')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });
    await settle();
    expect(core.argsOf('update_cancel')).toEqual([{}]);
    return core;
  }

  it.each([
    ['fr', 'Téléchargement annulé', 'Mise à jour annulée.', 'Installer maintenant'],
    ['en', 'Download cancelled', 'Update cancelled.', 'Install now'],
  ])('reads an update the user cancelled as a cancel, in every place that shows it (%s)', async (lang, said, note, offer) => {
    setLanguage(lang as 'fr' | 'en', lang === 'fr' ? 'fr-FR' : 'en-US');
    const core = await installAndCancel({ done: 1, total: 3, status: '' });
    await act(() => core.emit('update-done', { cancelled: true, ok: false, error: said }));
    expect(root.querySelector('.error')).toBeNull();
    expect([...root.querySelectorAll('.secondary')].map((e) => e.textContent)).toEqual([note, note]);
    expect(buttons()).toEqual([offer, lang === 'fr' ? 'Plus tard' : 'Later', offer]);

    // The next install forgets the cancel: its own failure reads as one.
    await act(() => root.querySelector('button')!.click());
    await settle();
    await act(() => core.emit('update-progress', { name: 'update', running: true, paused: false, done: 1, total: 3, status: '' }));
    await act(() => core.emit('update-done', { ok: false, error: 'HTTP 404' }));
    expect([...root.querySelectorAll('.error')].map((e) => e.textContent)).toEqual(['HTTP 404', 'HTTP 404']);
    expect(root.querySelector('.secondary')).toBeNull();
  });

  it('shows the failure of a run that a cancel came too late to end, in every place that shows it', async () => {
    const core = await installAndCancel({ done: 0, total: 0, status: 'Installation de la mise à jour…' });
    // The run was past its last look at the cancel: its own failure ends it.
    await act(() => core.emit('update-done', { ok: false, error: 'Argument invalide' }));
    expect([...root.querySelectorAll('.error')].map((e) => e.textContent)).toEqual(['Argument invalide', 'Argument invalide']);
    expect(root.querySelector('.secondary')).toBeNull();
  });

  it('shows a refused install next to the button', async () => {
    installFakeCore({
      update_install: () => {
        throw new Error('Un téléchargement est déjà en cours.');
      },
    });
    await act(() => {
      render(<UpdateAction offer={{ available: true, version: '2.4.0', installable: true }} />, root);
    });
    await act(() => root.querySelector('button')!.click());
    await settle();
    expect(root.querySelector('.error')!.textContent).toBe('Un téléchargement est déjà en cours.');
  });
});
