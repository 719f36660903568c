import { afterEach, describe, expect, it } from 'vitest';
import { fill, setLanguage, setSystemName, systemNameFromOs, t, tn } from './t';

afterEach(() => {
  setLanguage('fr', 'fr-FR');
  setSystemName('Linux');
});

describe('translation', () => {
  it('gives the English text in English and the French text otherwise', () => {
    setLanguage('en', 'en-US');
    expect(t('Visages : {n} %', { n: 42 })).toBe('Faces: 42%');
    expect(
      t('{n} fichiers sur {total}, vignettes comprises ({size} sur {totalSize})', { n: 1, total: 2, size: '3 B', totalSize: '4 B' }),
    ).toBe('1 of 2 files, thumbnails included (3 B of 4 B)');
    setLanguage('fr', 'fr-FR');
    expect(t('Visages : {n} %', { n: 42 })).toBe('Visages : 42 %');
  });

  it('shows a French text missing from the table in French', () => {
    setLanguage('en', 'en-US');
    expect(t('Texte absent de la table')).toBe('Texte absent de la table');
  });

  it('leaves placeholders alone without values or without a matching value', () => {
    setLanguage('en', 'en-US');
    expect(t('Visages : {n} %')).toBe('Faces: {n}%');
    expect(t('Visages : {n} %', { v: 1 })).toBe('Faces: {n}%');
    expect(fill('{a} et {b}', { b: '{a}' })).toBe('{a} et {a}');
  });

  it('never reads values as markup or as placeholders', () => {
    expect(t('Dernière sauvegarde : {d}', { d: '<b>{d}</b>' })).toBe('Dernière sauvegarde : <b>{d}</b>');
  });

  it('names the running system in texts that name Windows, in both languages', () => {
    setSystemName(systemNameFromOs('linux x86_64'));
    expect(t('Lancer Velmora au démarrage de Windows (réduit)')).toBe('Lancer Velmora au démarrage de Linux (réduit)');
    setLanguage('en', 'en-US');
    expect(t('Lancer Velmora au démarrage de Windows (réduit)')).toBe('Start Velmora when Linux starts (minimized)');
  });

  it('leaves values that hold the word Windows untouched', () => {
    setSystemName('Linux');
    expect(t('Dernière sauvegarde : {d}', { d: 'Windows' })).toBe('Dernière sauvegarde : Windows');
  });

  it.each([
    ['linux x86_64', 'Linux'],
    ['windows x86_64', 'Windows'],
    ['macos aarch64', 'macOS'],
    ['freebsd x86_64', 'Freebsd'],
    ['', 'Linux'],
  ])('system name of %j', (os, name) => {
    expect(systemNameFromOs(os)).toBe(name);
  });
});

describe('counts', () => {
  // French takes the singular for 0 and 1, English for 1 only.
  it.each([
    ['fr', 'fr-FR', 0, '0 fichier'],
    ['fr', 'fr-FR', 1, '1 fichier'],
    ['fr', 'fr-FR', 2, '2 fichiers'],
    ['fr', 'fr-FR', 1000000, '1 000 000 fichiers'],
    ['en', 'en-US', 0, '0 files'],
    ['en', 'en-US', 1, '1 file'],
    ['en', 'en-US', 2, '2 files'],
    ['en', 'en-US', 12345, '12,345 files'],
  ] as const)('%s: %i', (lang, locale, n, shown) => {
    setLanguage(lang, locale);
    expect(tn('{n} fichier', '{n} fichiers', n).replace(/[\u202f\u00a0]/g, ' ')).toBe(shown);
  });

  it('keeps the other values and lets them give {n}', () => {
    setLanguage('en', 'en-US');
    expect(
      tn(
        '{n} fichier sur {total}, vignettes comprises ({size} sur {totalSize})',
        '{n} fichiers sur {total}, vignettes comprises ({size} sur {totalSize})',
        1,
        { total: '3', size: '1 B', totalSize: '3 B' },
      ),
    ).toBe('1 of 3 files, thumbnails included (1 B of 3 B)');
    expect(tn('{n} fichier', '{n} fichiers', 1, { n: 'one' })).toBe('one file');
  });
});
