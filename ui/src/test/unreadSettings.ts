// Settings that cannot be read, in each language: the interface's language and locale, the core's refusal
// (our sentence, then the system's reason), and the line the screens say in its place.
export const unreadSettingsRows = [
  [
    'fr',
    'fr-FR',
    'Impossible de lire les réglages : Input/output error (os error 5)',
    'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
  ],
  [
    'en',
    'en-US',
    'Could not read the settings: Input/output error (os error 5)',
    'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.',
  ],
] as const;
