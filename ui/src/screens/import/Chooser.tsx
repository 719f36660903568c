// The import section's first page: a banner about the state of the imports, then the three ways of
// filling the backup.

import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatDate, formatNumber } from '../../i18n/format';
import { t } from '../../i18n/t';
import { SettingsUnread } from '../../parts/BackupFolderChoice';
import { Hero } from '../../parts/Hero';
import { errorText, isMissingCommand } from '../../parts/commands';
import { invoke } from '../../platform/bridge';
import { readSettings } from '../../parts/settings';
import { CloudIcon, DiskIcon, ZipIcon } from './icons';
import {
  asSettings,
  asZipListings,
  heroRow,
  newZipCount,
  runningJob,
  type Answer,
  type HeroRow,
  type ImportSettings,
  type RunningJob,
} from './model';

function answer(p: Promise<unknown>): Promise<Answer> {
  return p.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
}

function ChooserHero(props: { row: HeroRow; go: (sub: string) => void }) {
  const { row, go } = props;
  switch (row.tone) {
    case 'busy':
      return (
        <Hero
          tone="busy"
          title={t('Import en cours…')}
          text={row.job.status || t('Vos photos arrivent.')}
          action={{ label: t("Voir l'avancement"), onClick: () => go(row.job.view) }}
        />
      );
    case 'todo':
      return (
        <Hero
          tone="todo"
          title={
            row.newZips > 1
              ? t('{n} nouveaux zips Takeout à importer', { n: formatNumber(row.newZips) })
              : t('1 nouveau zip Takeout à importer')
          }
          text={t('Ils seront rangés par année et par mois ; les photos déjà présentes sont ignorées.')}
          action={{ label: t('Importer maintenant'), onClick: () => go('takeout') }}
        />
      );
    case 'idle':
      return (
        <Hero
          tone="idle"
          title={t('Récupérons vos photos')}
          text={t('Le plus simple : demander à Google une copie de toutes vos photos (Google Takeout).')}
          action={{ label: t('Commencer avec Google Takeout'), onClick: () => go('takeout') }}
        />
      );
    case 'unread':
      return (
        <Hero
          tone="todo"
          title={t('Impossible de lire vos réglages')}
          body={<SettingsUnread reason={row.error} testId="import-settings-error" class="hero-unread" />}
          action={{ label: t('Importer de nouvelles photos'), onClick: () => go('takeout') }}
        />
      );
    case 'ok':
      return (
        <Hero
          tone="ok"
          title={t('Vos imports sont à jour')}
          text={
            row.lastBackupAt
              ? t('Dernière sauvegarde le {d}.', { d: formatDate(row.lastBackupAt) })
              : t("Choisissez d'où viennent vos photos.")
          }
          action={{ label: t('Importer de nouvelles photos'), onClick: () => go('takeout') }}
        />
      );
  }
}

function WayCard(props: {
  id: string;
  icon: ComponentChildren;
  tag?: { text: string; tone: 'good' | 'grey' };
  title: string;
  text: string;
  onOpen: () => void;
}) {
  return (
    <button type="button" class="way-card" data-testid={`import-choice-${props.id}`} onClick={props.onOpen}>
      <span class="way-head">
        <span class="way-icon">{props.icon}</span>
        {props.tag && <span class={`way-tag ${props.tag.tone}`}>{props.tag.text}</span>}
      </span>
      <span class="way-title">{props.title}</span>
      <span class="way-text">{props.text}</span>
    </button>
  );
}

export function Chooser() {
  const frame = useFrame();
  const [settings, setSettings] = useState<ImportSettings | null>(null);
  const [newZips, setNewZips] = useState(0);
  const [job, setJob] = useState<RunningJob | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [settingsError, setSettingsError] = useState('');

  useEffect(() => {
    let live = true;
    const settingsRead = (async () => {
      let s: ImportSettings;
      try {
        s = asSettings(await readSettings());
      } catch (e) {
        // Unknown settings: the banner says why, and nothing about the backup folder.
        if (live && !isMissingCommand(e)) setSettingsError(errorText(e));
        return;
      }
      if (!live) return;
      setSettings(s);
      if (!s.sourceDir) return;
      try {
        const zips = asZipListings(await invoke('import_list_zips', { dir: s.sourceDir }));
        if (live) setNewZips(newZipCount(zips));
      } catch {
        // an unreadable source folder counts no new zip
      }
    })();
    const readJobs = Promise.all([
      answer(invoke('import_status', { kind: 'takeout' })),
      answer(invoke('import_status', { kind: 'folder' })),
      answer(invoke('sync_status')),
    ]).then(([takeout, folder, sync]) => {
      if (live) setJob(runningJob(takeout, folder, sync));
    });
    void Promise.all([settingsRead, readJobs]).then(() => {
      if (live) setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const go = (sub: string) => frame.navigate('import', sub);
  const hero = heroRow(job, newZips, settings, settingsError);
  const takeoutText =
    t('Toute votre bibliothèque en une fois : Google vous envoie des zips, Velmora les range.') +
    (newZips > 1
      ? ' ' + t('{n} nouveaux à importer.', { n: formatNumber(newZips) })
      : newZips === 1
        ? ' ' + t('1 nouveau à importer.')
        : '');

  return (
    <div class="import-chooser">
      <div class="import-hero-slot" data-testid="import-hero" data-tone={loaded ? hero.tone : ''}>
        {loaded && <ChooserHero row={hero} go={go} />}
      </div>
      <div class="way-grid">
        <WayCard
          id="takeout"
          icon={<ZipIcon />}
          tag={{ text: t('Recommandé'), tone: 'good' }}
          title="Google Takeout"
          text={takeoutText}
          onOpen={() => go('takeout')}
        />
        <WayCard
          id="folder"
          icon={<DiskIcon />}
          title={t('Disque dur ou clé USB')}
          text={t("Les photos d'un disque, d'une clé ou d'un autre PC, copiées et rangées par mois, sans doublons.")}
          onOpen={() => go('folder')}
        />
        <WayCard
          id="sync"
          icon={<CloudIcon />}
          tag={{ text: t('Avancé'), tone: 'grey' }}
          title={t('Google Photos (sélection)')}
          text={t(
            'Choisissez des photos directement dans Google, par exemple les plus récentes. Demande un réglage Google unique.',
          )}
          onOpen={() => go('sync')}
        />
      </div>
    </div>
  );
}
