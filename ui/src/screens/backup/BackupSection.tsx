// The Backup section: a banner that says whether the backup is complete, then the sub-tabs and the
// chosen view.

import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatDate, monthLabel } from '../../i18n/format';
import { t, tk, tn } from '../../i18n/t';
import { asCoverage, type Coverage } from '../../parts/coverage';
import { Hero, type HeroTone } from '../../parts/Hero';
import { SettingsUnread } from '../../parts/BackupFolderChoice';
import { SubTabs } from '../../parts/SubTabs';
import { invoke } from '../../platform/bridge';
import { errorText, isMissingCommand } from '../../parts/commands';
import { useLive, useRounds } from '../../parts/live';
import { toolToStart } from '../../parts/nav';
import { chooseBackupFolder, onBackupFolderChange, readSettings } from '../../parts/settings';
import { ToolsView } from '../tools/ToolsView';
import { CoverageView } from './CoverageView';
import { MirrorView } from './MirrorView';
import { bannerRow, elidesDe, type BannerRow } from './model';
import './backup.css';

/** What a view of the section receives: a fresh coverage to share with the banner. */
export interface BackupViewProps {
  onCoverage: (c: Coverage) => void;
  /** The view read its state again on demand: the banner reads its own again with it. */
  onRefresh: () => void;
  /** The backup folder is set but cannot be read (an unplugged drive), by the last coverage. */
  folderMissing?: boolean;
  /** False until the section's first coverage answered (or failed): whether the folder can be read is
   * not known yet, and nothing that works on it is offered. */
  folderKnown?: boolean;
  /** A tool that the view starts once it follows the tools' events (the banner's check). */
  startOnShow?: string;
  /** Why the settings could not be read ('' when they were, null until the section's first reading
   * answers): the banner says it, with what to do, and a view does not say the same text again, nor
   * any reading error before it knows. */
  settingsUnread?: string | null;
}

// The views of the sub-tabs. A sub-tab whose view is not listed shows an empty area.
const VIEWS: Record<string, FunctionComponent<BackupViewProps>> = {
  coverage: CoverageView,
  tools: ToolsView,
  mirror: MirrorView,
};

const TABS = [
  { id: 'coverage', label: tk('Mois par mois') },
  { id: 'tools', label: tk('Vérifier et ranger') },
  { id: 'mirror', label: tk('Second disque') },
];

interface SectionSettings {
  downloadDir: string;
  lastIntegrityAt: string;
}

function banner(row: BannerRow, settings: SectionSettings | null): { tone: HeroTone; title: string; text: string } {
  switch (row.row) {
    case 'no-folder':
      return {
        tone: 'idle',
        title: t('Aucun dossier de sauvegarde'),
        text: t('Commencez par importer vos photos : Velmora les rangera dans un dossier de votre choix.'),
      };
    case 'folder-missing':
      return {
        tone: 'todo',
        title: t('Dossier de sauvegarde introuvable'),
        text: t('{path} est inaccessible : branchez le disque qui le contient, ou choisissez un autre dossier.', {
          path: settings?.downloadDir ?? '',
        }),
      };
    case 'unread':
      return { tone: 'todo', title: t('Impossible de lire votre sauvegarde'), text: row.error };
    case 'empty':
      return { tone: 'idle', title: t('Votre sauvegarde est vide'), text: t('Importez vos photos pour la remplir.') };
    case 'recent-gaps':
      return {
        tone: 'todo',
        title:
          row.recent > 1
            ? t('{n} mois récents sans photo', { n: row.recent })
            : t('{n} mois récent sans photo', { n: row.recent }),
        text: t(
          'Sur les 2 dernières années. Peut-être des mois sans photo… ou des photos restées chez Google : ils sont en pointillés dans « Mois par mois ».',
        ),
      };
    case 'ok': {
      const range = { from: monthLabel(row.from), to: monthLabel(row.to) };
      let text = elidesDe(range.from)
        ? tn("{n} photo ou vidéo, d'{from} à {to}.", "{n} photos et vidéos, d'{from} à {to}.", row.files, range)
        : tn('{n} photo ou vidéo, de {from} à {to}.', '{n} photos et vidéos, de {from} à {to}.', row.files, range);
      text +=
        ' ' +
        (row.older > 0
          ? tn(
              'Les 2 dernières années sont complètes ; {n} mois plus ancien sans photo est visible dans « Mois par mois ».',
              'Les 2 dernières années sont complètes ; {n} mois plus anciens sans photo sont visibles dans « Mois par mois ».',
              row.older,
            )
          : t('Les 2 dernières années sont complètes.'));
      if (settings?.lastIntegrityAt)
        text += ' ' + t('Dernière vérification le {d}.', { d: formatDate(settings.lastIntegrityAt) });
      return { tone: 'ok', title: t('Votre sauvegarde est à jour'), text };
    }
    case 'reading':
      return {
        tone: 'busy',
        title: t('Lecture de votre sauvegarde…'),
        text: t('Un instant, Velmora compte vos photos mois par mois.'),
      };
  }
}

export function BackupSection(props: { sub: string }) {
  const frame = useFrame();
  const [settings, setSettings] = useState<SectionSettings | null>(null);
  const [coverage, setCoverage] = useState<Coverage | null>(null);
  // The first coverage answered or failed: until then the views do not know whether the folder reads.
  const [coverageRead, setCoverageRead] = useState(false);
  const [chooseError, setChooseError] = useState('');
  // Why the latest reading of the settings or of the coverage failed, until one reads again.
  const [settingsError, setSettingsError] = useState('');
  const [settingsAnswered, setSettingsAnswered] = useState(false);
  const [coverageError, setCoverageError] = useState('');
  const live = useLive();
  // Only the latest reading of each may set it.
  const newSettingsRound = useRounds(live);
  const newCoverageRound = useRounds(live);

  // When shown, and again with every refresh that the view below asks for.
  const readBanner = () => {
    const settingsRound = newSettingsRound();
    const coverageRound = newCoverageRound();
    const why = (e: unknown) => (isMissingCommand(e) ? '' : errorText(e));
    readSettings().then(
      (s) => {
        if (!settingsRound()) return;
        setSettings({
          downloadDir: typeof s?.downloadDir === 'string' ? s.downloadDir : '',
          lastIntegrityAt: typeof s?.lastIntegrityAt === 'string' ? s.lastIntegrityAt : '',
        });
        setSettingsError('');
        setSettingsAnswered(true);
      },
      (e) => {
        if (!settingsRound()) return;
        setSettingsError(why(e));
        setSettingsAnswered(true);
      },
    );
    invoke('coverage_scan').then(
      (c) => {
        if (!coverageRound()) return;
        setCoverage((prev) => asCoverage(c) ?? prev);
        setCoverageRead(true);
        setCoverageError('');
      },
      (e) => {
        // The views try and show the core's refusal too.
        if (!coverageRound()) return;
        setCoverageRead(true);
        setCoverageError(why(e));
      },
    );
  };

  useEffect(() => {
    readBanner();
    // A folder chosen from one of the views below: the banner speaks of it at once.
    return onBackupFolderChange(readBanner);
  }, []);

  const row = bannerRow(settings ? settings.downloadDir : null, coverage, new Date(), coverageError || settingsError);
  const hero = banner(row, settings);
  // Unread settings are why the backup cannot be read: the banner says which file and what to do, then
  // the core's reason, and the views below do not repeat it.
  const unread = !settingsAnswered ? null : settings === null ? settingsError : '';
  const hasFolder = settings?.downloadDir !== '';
  const View = VIEWS[props.sub];

  // A new backup folder: the section is shown anew, its banner and its view read from that folder.
  const chooseFolder = async () => {
    setChooseError('');
    try {
      if (await chooseBackupFolder(settings?.downloadDir ?? '')) frame.navigate('backup', props.sub);
    } catch (e) {
      setChooseError(errorText(e));
    }
  };

  return (
    <div class="backup-section">
      <Hero
        tone={hero.tone}
        title={hero.title}
        text={unread ? undefined : hero.text}
        body={unread ? <SettingsUnread reason={unread} testId="backup-settings-error" class="hero-unread" /> : undefined}
        action={
          settings === null
            ? undefined
            : row.row === 'folder-missing'
            ? // Nothing can be checked on a folder that cannot be read: the action chooses another one.
              { label: t('Choisir un autre dossier'), onClick: () => void chooseFolder() }
            : hasFolder
            ? {
                label: t('Vérifier ma sauvegarde'),
                // The tools view starts the check itself once it listens: a check that ends at once
                // still shows its outcome there.
                onClick: () => frame.navigateToStart('backup', 'tools', 'integrity_check'),
              }
            : { label: t('Importer mes photos'), onClick: () => frame.navigate('import') }
        }
      />
      {chooseError && (
        <p class="error" data-testid="backup-choose-error">
          {chooseError}
        </p>
      )}
      <SubTabs
        tabs={TABS.map((tab) => ({ id: tab.id, label: t(tab.label) }))}
        current={props.sub}
        onChoose={(id) => frame.navigate('backup', id)}
      />
      <div class="backup-view" data-view={props.sub}>
        {View && (
          <View
            onCoverage={(c) => {
              setCoverage(c);
              setCoverageError('');
            }}
            onRefresh={readBanner}
            folderMissing={coverage?.folderMissing === true}
            folderKnown={coverageRead}
            startOnShow={toolToStart(frame.nav) ?? undefined}
            settingsUnread={unread}
          />
        )}
      </div>
    </div>
  );
}
