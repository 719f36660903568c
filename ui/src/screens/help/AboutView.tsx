// About: the version, the system, the folders in use (each opens in the file manager), FFmpeg's
// presence, the web-site links and what is new.

import { useEffect, useState } from 'preact/hooks';
import { language, t, tk } from '../../i18n/t';
import { SettingsUnread } from '../../parts/BackupFolderChoice';
import { errorText, isMissingCommand, openUrl, revealPath } from '../../parts/commands';
import { obj, text } from '../../parts/payload';
import { followFfmpeg } from '../../parts/ffmpeg';
import { readSettings } from '../../parts/settings';
import { invoke } from '../../platform/bridge';
import { SITE_HOST, siteHome, siteTerms } from '../../platform/sites';

interface Info {
  version: string;
  os: string;
  legacyDir: string;
  appDir: string;
  logDir: string;
}

interface Row {
  label: string;
  value: string;
  /** The path that the value reveals, or null when the value is plain text. */
  path: string | null;
  /** The value is why the settings could not be read. */
  error?: boolean;
}

/**
 * The rows of the About card; an empty backup folder reads "-" without a link, settings that could not
 * be read give their reason in its place.
 */
export function aboutRows(info: Info, downloadDir: string, ffmpeg: boolean | null, settingsError = ''): Row[] {
  const folder = (label: string, path: string): Row => ({ label, value: path || '-', path: path || null });
  return [
    { label: t('Version'), value: `Velmora v2 (${info.version})`, path: null },
    { label: t('Système'), value: info.os, path: null },
    settingsError
      ? { label: t('Vos photos'), value: settingsError, path: null, error: true }
      : folder(t('Vos photos'), downloadDir),
    folder(t('Index et historique des imports'), info.legacyDir),
    folder(t('Réglages'), info.appDir),
    folder(t("Rapports d'import"), info.logDir),
    {
      label: t('FFmpeg (vignettes vidéo)'),
      value: ffmpeg === null ? '…' : ffmpeg ? t('Disponible') : t('Absent'),
      path: null,
    },
  ];
}

const NEWS_23 = [
  tk(
    "Mises à jour : quand une nouvelle version est publiée, Velmora la propose et l'installe en un clic (téléchargement vérifié).",
  ),
  tk(
    "Google Photos : l'application garde sa copie de l'identifiant Google ; on peut glisser le fichier JSON sur la page. Le compte utilisé est affiché sous le bouton.",
  ),
];

const NEWS_20 = [
  tk(
    "Application réécrite : plus légère et plus rapide (l'analyse de 500 Go de zips Takeout prend une vingtaine de secondes).",
  ),
  tk('Import Takeout, Import dossier et Synchronisation avec Pause et Reprise.'),
  tk('Galerie fluide même avec plus de 100 000 photos, visionneuse plein écran qui lit aussi les vidéos MP4 et MOV.'),
  tk(
    "Outils plus rapides : la vérification de 90 000 fichiers prend une vingtaine de secondes, la recherche de doublons moins d'une minute.",
  ),
  tk("Une photo choisie dans Google et déjà importée par Takeout n'est plus téléchargée en double."),
];

export function AboutView() {
  const [info, setInfo] = useState<Info | null>(null);
  const [downloadDir, setDownloadDir] = useState('');
  const [settingsError, setSettingsError] = useState('');
  const [ffmpeg, setFfmpeg] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    invoke('app_info').then(
      (v) => {
        const o = obj(v) ?? {};
        if (live)
          setInfo({
            version: text(o.version),
            os: text(o.os),
            legacyDir: text(o.legacyDir),
            appDir: text(o.appDir),
            logDir: text(o.logDir),
          });
      },
      () => undefined, // About stays empty
    );
    readSettings().then(
      (v) => live && setDownloadDir(text(v.downloadDir)),
      (e) => live && !isMissingCommand(e) && setSettingsError(errorText(e)),
    );
    const stopAsking = followFfmpeg((v) => live && setFfmpeg(v));
    return () => {
      live = false;
      stopAsking();
    };
  }, []);

  if (!info) return null;
  const lang = language();

  return (
    <div class="about" data-testid="about">
      <header class="about-head">
        <img src="/icon-128.png" alt="" width={56} height={56} />
        <div>
          <h2 class="about-title">{t('À propos')}</h2>
          <p class="hint">{t('Velmora garde une copie de vos photos Google chez vous, rangée par année et par mois.')}</p>
        </div>
      </header>

      <section class="card">
        <dl class="about-rows">
          {aboutRows(info, downloadDir, ffmpeg, settingsError).map((row) => (
            <div class="about-row" key={row.label}>
              <dt>{row.label}</dt>
              <dd class={row.error ? 'error' : undefined}>
                {row.error ? (
                  // The settings' reason, after which file could not be read and what to do.
                  <SettingsUnread reason={row.value} testId="about-settings-error" class="about-unread" />
                ) : row.path !== null ? (
                  <a
                    href="#"
                    class="path-link"
                    onClick={(e) => {
                      e.preventDefault();
                      revealPath(row.path!);
                    }}
                  >
                    {row.value}
                  </a>
                ) : (
                  row.value
                )}
              </dd>
            </div>
          ))}
        </dl>
        <div class="row">
          <button type="button" class="btn primary" onClick={() => openUrl(siteHome(lang))}>
            {t(`Site ${SITE_HOST}`)}
          </button>
          <button type="button" class="btn" onClick={() => openUrl(siteTerms(lang))}>
            {t('Conditions')}
          </button>
        </div>
      </section>

      <section class="card">
        <h2 class="card-title">{t('Nouveautés de la version 2.3')}</h2>
        <ul class="about-news">
          {NEWS_23.map((item) => (
            <li key={item}>{t(item)}</li>
          ))}
        </ul>
      </section>
      <section class="card">
        <h2 class="card-title">{t('Nouveautés de la version 2.0')}</h2>
        <ul class="about-news">
          {NEWS_20.map((item) => (
            <li key={item}>{t(item)}</li>
          ))}
        </ul>
      </section>
    </div>
  );
}
