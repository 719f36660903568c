// Hosts that the interface names or opens. The product's host is fixed when the page is built.

declare const __VELMORA_SITE_HOST__: string;

export const SITE_HOST: string = typeof __VELMORA_SITE_HOST__ === 'string' ? __VELMORA_SITE_HOST__ : 'velmora.example';
export const TAKEOUT_HOST = 'takeout.google.com';
export const CLOUD_CONSOLE_HOST = 'console.cloud.google.com';

/** The product's home page, in English with `lang=en`. */
export function siteHome(lang: 'fr' | 'en'): string {
  return `https://${SITE_HOST}/` + (lang === 'en' ? '?lang=en' : '');
}
