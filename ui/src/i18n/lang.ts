// The interface language: decided once when the page loads, fixed until it reloads.

export type Lang = 'fr' | 'en';

/** The stored choice "fr" or "en" wins; otherwise French when any preferred language begins with "fr". */
export function decideLanguage(
  stored: string | null,
  languages: readonly string[] | undefined,
  language: string | undefined,
): Lang {
  if (stored === 'fr' || stored === 'en') return stored;
  const list = preferredLanguages(languages, language);
  return list.some((l) => l.toLowerCase().startsWith('fr')) ? 'fr' : 'en';
}

function preferredLanguages(languages: readonly string[] | undefined, language: string | undefined): string[] {
  if (languages && languages.length > 0) return [...languages];
  if (language) return [language];
  return ['fr'];
}

/** The locale of numbers and dates: fr-FR, or the first preferred English locale, else en-US. */
export function localeFor(lang: Lang, languages: readonly string[] | undefined, language: string | undefined): string {
  if (lang === 'fr') return 'fr-FR';
  const english = preferredLanguages(languages, language).find((l) => l.toLowerCase().startsWith('en'));
  if (english) {
    try {
      return Intl.getCanonicalLocales(english)[0] ?? 'en-US';
    } catch {
      return 'en-US';
    }
  }
  return 'en-US';
}

/** The stored choice as the language setting shows it. */
export function storedChoice(stored: string | null): 'auto' | Lang {
  return stored === 'fr' || stored === 'en' ? stored : 'auto';
}
