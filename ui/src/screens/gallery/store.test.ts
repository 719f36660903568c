import { afterEach, describe, expect, it } from 'vitest';
import { galleryGeneration, mediaUrl, videoUrl } from './store';

const base = 'http://127.0.0.1:40123/0123456789abcdef0123456789abcdef';
// The page's window, as the tests run without a document.
const page = globalThis as unknown as { window?: unknown; __velmoraMediaBase?: unknown };
page.window ??= globalThis;

afterEach(() => {
  delete page.__velmoraMediaBase;
});

describe('video addresses', () => {
  it.each([
    // [key, the path part the server decodes once]
    ['2021/07/Vacances #2.mp4', '/2021/07/Vacances%20%232.mp4'],
    ['2021/07/100%.mp4', '/2021/07/100%25.mp4'],
    ['2021/07/a%41.mp4', '/2021/07/a%2541.mp4'],
    ['2021/07/what?.mp4', '/2021/07/what%3F.mp4'],
    ["2021/07/l'été (1).mp4", '/2021/07/l%27%C3%A9t%C3%A9%20%281%29.mp4'],
  ])('%s: every byte that needs it is encoded once', (key, encoded) => {
    page.__velmoraMediaBase = base;
    const url = videoUrl('/home/u/Backup', key);
    expect(url).toBe(`${base}/home/u/Backup${encoded}?v=${galleryGeneration()}`);
    // The only '?' is the version's, and no '#' cuts the address.
    expect(url.indexOf('?')).toBe(url.lastIndexOf('?'));
    expect(url).not.toContain('#');
    // Decoding each segment once gives the name back.
    const path = new URL(url).pathname.split('/').slice(2).map(decodeURIComponent).join('/');
    expect(path).toBe(`home/u/Backup/${key}`);
  });

  it('falls back to the asset address without a media server', () => {
    expect(videoUrl('/b', 'x #1.mp4')).toBe(mediaUrl('/b', 'x #1.mp4'));
  });
});
