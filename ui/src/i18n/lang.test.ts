import { describe, expect, it } from 'vitest';
import { decideLanguage, localeFor, storedChoice } from './lang';

describe('interface language', () => {
  it.each([
    ['fr', ['en-US'], 'en-US', 'fr'],
    ['en', ['fr-FR'], 'fr-FR', 'en'],
    [null, ['de-DE', 'fr-CH'], 'de-DE', 'fr'],
    [null, ['de-DE', 'en-GB'], 'de-DE', 'en'],
    ['de', ['FR'], 'en', 'fr'],
    ['de', ['en-US'], 'en-US', 'en'],
    [null, [], 'fr-BE', 'fr'],
    [null, [], 'es', 'en'],
    [null, [], undefined, 'fr'],
    [null, undefined, undefined, 'fr'],
  ] as const)('stored %j, languages %j, language %j gives %s', (stored, languages, language, lang) => {
    expect(decideLanguage(stored, languages, language)).toBe(lang);
  });

  it('formats French in fr-FR and English in the first English locale', () => {
    expect(localeFor('fr', ['en-GB'], 'en-GB')).toBe('fr-FR');
    expect(localeFor('en', ['de-DE', 'en-GB', 'en-US'], 'de-DE')).toBe('en-GB');
    expect(localeFor('en', ['de-DE'], 'de-DE')).toBe('en-US');
    expect(localeFor('en', [], undefined)).toBe('en-US');
  });

  it('shows any stored value other than fr and en as automatic', () => {
    expect(storedChoice('fr')).toBe('fr');
    expect(storedChoice('en')).toBe('en');
    expect(storedChoice('de')).toBe('auto');
    expect(storedChoice(null)).toBe('auto');
  });
});
