// @vitest-environment happy-dom
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n/t';
import type { UpdateOffer } from '../parts/UpdateAction';
import { KEY_UPDATE_LATER } from '../platform/storage';
import { installFakeCore } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import { CHECK_EVERY_MS, FIRST_CHECK_MS, noticeShown, UpdateNotice, useUpdateOffer } from './UpdateNotice';
import { advanceFakeClock } from '../test/fakeClock';

let root: HTMLElement;
const wait = (ms: number) => advanceFakeClock(ms, 3);

function Page() {
  const offer = useUpdateOffer();
  const [dismissed, setDismissed] = useState(false);
  return <UpdateNotice offer={offer} flush={false} dismissed={dismissed} onDismiss={() => setDismissed(true)} />;
}



const banner = () => root.querySelector('[data-testid="update-notice"]');
const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});
afterEach(() => {
  detachRoot(root);
  vi.useRealTimers();
});

describe('update notice', () => {
  it('asks 8 s after the page shows, then every 12 hours, and keeps the offer when a check fails', async () => {
    const answers: (UpdateOffer | Error)[] = [
      { available: true, version: '2.4.0', installable: true, portable: false },
      new Error('HTTP 503 Service Unavailable on https://velmora.example/downloads/version.json'),
      { available: true, version: '2.5.0', installable: false, portable: true },
    ];
    const core = installFakeCore({
      check_update: () => {
        const next = answers.shift()!;
        if (next instanceof Error) throw next;
        return next;
      },
    });
    await act(() => {
      render(<Page />, root);
    });
    await wait(FIRST_CHECK_MS - 10);
    expect(core.argsOf('check_update')).toHaveLength(0);
    await wait(7);
    expect(core.argsOf('check_update')).toHaveLength(1);
    expect(banner()!.textContent).toContain('Velmora 2.4.0 est disponible.');
    expect(banner()!.textContent).toContain('Vos photos et vos réglages sont conservés.');
    expect(buttons()).toEqual(['Installer maintenant', 'Plus tard']);

    await wait(CHECK_EVERY_MS);
    expect(core.argsOf('check_update')).toHaveLength(2);
    expect(banner()!.textContent).toContain('Velmora 2.4.0 est disponible.');

    await wait(CHECK_EVERY_MS);
    expect(core.argsOf('check_update')).toHaveLength(3);
    expect(banner()!.textContent).toContain('Velmora 2.5.0 est disponible.');
    expect(banner()!.textContent).toContain("Version portable : téléchargez le nouveau zip et remplacez l'ancien.");
    expect(buttons()).toEqual(['Télécharger', 'Plus tard']);

    // Both timers stop with the page.
    render(null, root);
    await wait(2 * CHECK_EVERY_MS);
    expect(core.argsOf('check_update')).toHaveLength(3);
  });

  it('"Plus tard" hides the notice and puts this version off; a newer one shows again', async () => {
    let offer: UpdateOffer = { available: true, version: '2.4.0', installable: true };
    installFakeCore({ check_update: () => offer });
    await act(() => {
      render(<Page />, root);
    });
    await wait(FIRST_CHECK_MS);
    expect(banner()).not.toBeNull();
    await act(() => (root.querySelectorAll('button')[1] as HTMLButtonElement).click());
    expect(banner()).toBeNull();
    expect(localStorage.getItem(KEY_UPDATE_LATER)).toBe('2.4.0');
    // A new page: the version put off stays hidden, a newer one shows.
    render(null, root);
    await act(() => {
      render(<Page />, root);
    });
    await wait(FIRST_CHECK_MS);
    expect(banner()).toBeNull();
    offer = { available: true, version: '2.4.1', installable: true };
    await wait(CHECK_EVERY_MS);
    expect(banner()!.textContent).toContain('Velmora 2.4.1 est disponible.');
  });

  it('says that an installed update waits for a restart, until put off for this page', async () => {
    installFakeCore({ check_update: () => ({ available: false, restart: true }) });
    await act(() => {
      render(<Page />, root);
    });
    await wait(FIRST_CHECK_MS);
    expect(banner()!.textContent).toContain('La mise à jour est installée.');
    expect(banner()!.textContent).toContain('Redémarrez Velmora pour utiliser la nouvelle version.');
    expect(buttons()).toEqual(['Plus tard']);
    await act(() => (root.querySelector('button') as HTMLButtonElement).click());
    expect(banner()).toBeNull();
    expect(localStorage.getItem(KEY_UPDATE_LATER)).toBeNull();
    expect(noticeShown({ available: false, restart: true }, false, '2.4.0')).toBe(true);
  });

  it('shows only a newer version with a name', () => {
    expect(noticeShown(null, false, null)).toBe(false);
    expect(noticeShown({ available: false, version: '2.4.0' }, false, null)).toBe(false);
    expect(noticeShown({ available: true, version: '' }, false, null)).toBe(false);
    expect(noticeShown({ available: false, dev: true }, false, null)).toBe(false);
    expect(noticeShown({ available: true, version: '2.4.0' }, true, null)).toBe(false);
    expect(noticeShown({ available: true, version: '2.4.0' }, false, '2.4.0')).toBe(false);
    expect(noticeShown({ available: true, version: '2.4.0' }, false, '2.3.9')).toBe(true);
  });
});
