// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { assetUrl, cssAssetUrl, invoke, isDragOver, listen, onDragState, onDrop, openDialog } from './bridge';
import { installFakeCore } from '../test/fakeCore';

describe('bridge', () => {
  it('sends {id, cmd, args} as JSON and resolves with the answer', async () => {
    const core = installFakeCore({ app_info: () => ({ version: '2.3.2' }) });
    await expect(invoke('app_info')).resolves.toEqual({ version: '2.3.2' });
    expect(core.calls).toEqual([{ cmd: 'app_info', args: {} }]);
  });

  it('rejects with the error text', async () => {
    installFakeCore({
      settings_update: () => {
        throw new Error('valeur refusée');
      },
    });
    await expect(invoke('settings_update', { patch: {} })).rejects.toBe('valeur refusée');
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('matches answers to calls by id, in any order', async () => {
    const sent: { id: number; cmd: string }[] = [];
    window.webkit = { messageHandlers: { velmora: { postMessage: (m: string) => sent.push(JSON.parse(m)) } } };
    const a = invoke('a');
    const b = invoke('b');
    window.__velmoraBridge!.settle(sent[1].id, true, 'B');
    window.__velmoraBridge!.settle(sent[0].id, false, 'A failed');
    window.__velmoraBridge!.settle(9999, true, 'unknown id is ignored');
    await expect(b).resolves.toBe('B');
    await expect(a).rejects.toBe('A failed');
    expect(sent[0].id).not.toBe(sent[1].id);
  });

  it('delivers events until unlistened, and a failing listener does not stop the others', () => {
    const seen: unknown[] = [];
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const off1 = listen('tool-progress', () => {
      throw new Error('boom');
    });
    const off2 = listen('tool-progress', (p) => seen.push(p));
    window.__velmoraBridge!.emit('tool-progress', [1]);
    off2();
    window.__velmoraBridge!.emit('tool-progress', [2]);
    off1();
    quiet.mockRestore();
    expect(seen).toEqual([[1]]);
  });

  it('hands dropped paths to drop listeners', () => {
    const got: string[][] = [];
    const off = onDrop((paths) => got.push(paths));
    window.__velmoraBridge!.drop(['/a b/c.json']);
    off();
    window.__velmoraBridge!.drop(['/x']);
    expect(got).toEqual([['/a b/c.json']]);
  });

  it('reports drag enter and leave once each, and a drop ends the drag', () => {
    const seen: boolean[] = [];
    const off = onDragState((over) => seen.push(over));
    const bridge = window.__velmoraBridge!;
    bridge.drag(true);
    bridge.drag(true); // every pointer move
    expect(isDragOver()).toBe(true);
    bridge.drag(false);
    bridge.drag(false);
    bridge.drag(true);
    bridge.drop(['/a.json']); // no leave before the drop
    bridge.drag(false); // a late leave changes nothing
    expect(isDragOver()).toBe(false);
    off();
    bridge.drag(true);
    bridge.drag(false);
    expect(seen).toEqual([true, false, true, false]);
  });

  it('asks the dialog plugin with the given options', async () => {
    const core = installFakeCore({ 'plugin:dialog|open': () => '/home/u/Photos' });
    await expect(openDialog({ directory: true, defaultPath: '/home/u' })).resolves.toBe('/home/u/Photos');
    expect(core.argsOf('plugin:dialog|open')).toEqual([{ directory: true, multiple: false, defaultPath: '/home/u' }]);
  });

  it('percent-encodes every path segment of asset addresses', () => {
    expect(assetUrl('/home/me/Photos/2023/07/été (1)#2.jpg')).toBe(
      'asset://localhost/home/me/Photos/2023/07/%C3%A9t%C3%A9%20%281%29%232.jpg',
    );
    expect(assetUrl("/a/it's?.jpg")).toBe('asset://localhost/a/it%27s%3F.jpg');
    expect(cssAssetUrl('/a/"b").jpg')).toBe('url("asset://localhost/a/%22b%22%29.jpg")');
  });
});
