// The page: the sidebar, the main area with the current section, and the start-up calls to the core.

import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { currentSystemName, setSystemName, systemNameFromOs } from '../i18n/t';
import {
  chooseSidebarEntry,
  clearFocusMonth,
  clearPathFilter,
  currentView,
  initialNav,
  navigate,
  navigateToStart,
  parseOpen,
  showGalleryMonth,
  showGalleryPaths,
  type NavState,
  type View,
} from '../parts/nav';
import { invoke } from '../platform/bridge';
import { takeReopen } from '../platform/storage';
import { readSettings } from '../parts/settings';
import { BackupSection } from '../screens/backup/BackupSection';
import { PhotosView } from '../screens/gallery/PhotosView';
import { PeopleView } from '../screens/people/PeopleView';
import { watchBackupChanges } from '../screens/gallery/store';
import { MapView } from '../screens/map/MapView';
import { HelpSection } from '../screens/help/HelpSection';
import { HomeScreen } from '../screens/home/HomeScreen';
import { ImportSection } from '../screens/import/ImportSection';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { endView, type Method } from '../wizard/model';
import { Wizard } from '../wizard/Wizard';
import { FrameContext, type Frame } from './context';
import { GallerySwitch } from './GallerySwitch';
import { Sidebar } from './Sidebar';
import { UpdateNotice, useUpdateOffer } from './UpdateNotice';

interface AppInfo {
  version?: string;
  os?: string;
  open?: string | null;
}

interface SettingsRecord {
  onboardingDone?: boolean;
}

function SectionView(props: { view: View }) {
  const { section, sub } = props.view;
  if (section === 'home') return <HomeScreen />;
  if (section === 'backup') return <BackupSection sub={sub ?? 'coverage'} />;
  if (section === 'settings') return <SettingsScreen />;
  if (section === 'import') return <ImportSection sub={sub ?? ''} />;
  if (section === 'gallery' && sub === 'photos') return <PhotosView />;
  if (section === 'gallery' && sub === 'map') return <MapView />;
  if (section === 'gallery' && sub === 'people') return <PeopleView />;
  if (section === 'help') return <HelpSection sub={sub ?? 'guide'} />;
  if (section === null) return null;
  // A view no section knows (a sub-view name this version does not have): its area stays empty.
  return <div class="placeholder" data-view={sub === null ? section : `${section}/${sub}`} />;
}

/** The first view: the section a reload of the page asked for (the language change), else Home. */
function startNav(reopen: string | null): NavState {
  return reopen === 'settings' ? navigate(initialNav(), reopen) : initialNav();
}

export function App() {
  // Read once, when the page starts: a reload back onto a screen neither follows `open` nor shows the assistant.
  const [reopened] = useState(() => takeReopen() === 'settings');
  const [nav, setNav] = useState<NavState>(() => startNav(reopened ? 'settings' : null));
  const [version, setVersion] = useState('');
  const [system, setSystem] = useState(currentSystemName());
  const [wizard, setWizard] = useState(false);
  // Grows each time the assistant is shown, so it starts again from its first step.
  const [wizardRun, setWizardRun] = useState(0);
  const updateOffer = useUpdateOffer();
  // "Plus tard" hides the notice for the page's life, whichever screen is shown next.
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const dismissUpdate = useCallback(() => setUpdateDismissed(true), []);

  const showWizard = useCallback(() => {
    setWizardRun((n) => n + 1);
    setWizard(true);
  }, []);

  // The gallery's kept list follows the backup for the page's life, whichever screen is shown.
  useEffect(() => watchBackupChanges(), []);

  useEffect(() => {
    let live = true;
    (async () => {
      let info: AppInfo;
      try {
        info = (await invoke<AppInfo>('app_info')) ?? {};
      } catch {
        return; // stays on home, no version, no assistant
      }
      if (!live) return;
      if (typeof info.version === 'string') setVersion(info.version);
      if (typeof info.os === 'string') {
        setSystemName(systemNameFromOs(info.os));
        setSystem(currentSystemName());
      }
      if (reopened) return;
      const open = parseOpen(info.open);
      if (open) setNav((n) => navigate(n, open.section, open.sub));
      try {
        const settings = await readSettings<SettingsRecord>();
        if (live && settings && settings.onboardingDone === false && !open) showWizard();
      } catch {
        // no settings: no assistant
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const go = useCallback((section: string, sub?: string) => setNav((n) => navigate(n, section, sub)), []);
  const frame = useMemo<Frame>(
    () => ({
      nav,
      navigate: go,
      navigateToStart: (section, sub, tool) => setNav((n) => navigateToStart(n, section, sub, tool)),
      showGalleryMonth: (month) => setNav((n) => showGalleryMonth(n, month)),
      showGalleryPaths: (paths, person) => setNav((n) => showGalleryPaths(n, paths, person)),
      clearGalleryMonth: () => setNav((n) => clearFocusMonth(n)),
      clearGalleryPaths: () => setNav((n) => clearPathFilter(n)),
      showWizard,
      version,
      system,
    }),
    [nav, go, showWizard, version, system],
  );

  const endWizard = useCallback(
    (method: Method) => {
      setWizard(false);
      const to = endView(method);
      go(to.section, to.sub);
    },
    [go],
  );

  const view = currentView(nav);
  // The gallery's views share one layout, so that the switch above them stays in its place: photos and
  // map fill the area; the People view scrolls beneath the switch.
  const flush = view.section === 'gallery' && (view.sub === 'photos' || view.sub === 'map' || view.sub === 'people');
  const flushScroll = flush && view.sub === 'people';
  const wide = view.section === 'backup' && view.sub === 'coverage';

  return (
    <FrameContext.Provider value={frame}>
      <div class="frame" data-wizard={wizard ? 'shown' : 'hidden'} inert={wizard}>
        <Sidebar
          current={nav.section}
          version={version}
          onChoose={(section) => setNav((n) => chooseSidebarEntry(n, section))}
          onOpenFaces={() => go('gallery', 'people')}
        />
        <main
          class={flush ? 'main flush' : 'main'}
          data-section={nav.section}
          data-view={view.section === null ? '' : view.sub === null ? view.section : `${view.section}/${view.sub}`}
        >
          <div class={wide ? 'page wide' : flush ? 'page flush' : 'page'} key={nav.visit}>
            <UpdateNotice offer={updateOffer} flush={flush} dismissed={updateDismissed} onDismiss={dismissUpdate} />
            {view.section === 'gallery' && view.sub !== null && (
              <GallerySwitch current={view.sub} onChoose={(sub) => go('gallery', sub)} />
            )}
            {flushScroll ? (
              <div class="flush-scroll">
                <SectionView view={view} />
              </div>
            ) : (
              <SectionView view={view} />
            )}
          </div>
        </main>
      </div>
      {wizard && <Wizard key={wizardRun} onEnd={endWizard} />}
    </FrameContext.Provider>
  );
}
