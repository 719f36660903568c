// Hosts that the interface names or opens. The product's host is fixed when the page is built.

declare const __VELMORA_SITE_HOST__: string;

export const SITE_HOST: string = typeof __VELMORA_SITE_HOST__ === 'string' ? __VELMORA_SITE_HOST__ : 'velmora.example';
export const TAKEOUT_HOST = 'takeout.google.com';
export const CLOUD_CONSOLE_HOST = 'console.cloud.google.com';

/** The product's home page, in English with `lang=en`. */
export function siteHome(lang: 'fr' | 'en'): string {
  return `https://${SITE_HOST}/` + (lang === 'en' ? '?lang=en' : '');
}

/** The product's terms page, in English with `lang=en`. */
export function siteTerms(lang: 'fr' | 'en'): string {
  return `https://${SITE_HOST}/conditions` + (lang === 'en' ? '?lang=en' : '');
}

/** The illustrated Google guide on the product's home page. */
export function siteGoogleGuide(lang: 'fr' | 'en'): string {
  return siteHome(lang) + '#guide-google';
}

/** The service name of the Photos Picker API in the Google Cloud console. */
export const PHOTOS_PICKER_SERVICE = 'photospicker.googleapis.com';

/** A page of the Google Cloud console, by its path ("apis/credentials"). */
export function cloudConsole(path: string): string {
  return `https://${CLOUD_CONSOLE_HOST}/${path}`;
}

/** The Google Takeout site's home page. */
export function takeoutHome(): string {
  return `https://${TAKEOUT_HOST}/`;
}
