// The Takeout import and the folder import: the view's state and the commands behind it; the source
// panels (backup folder, zips or folders) and the run panel (start, steering, progress, outcome,
// history, log) draw it.

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, isMissingCommand } from '../../parts/commands';
import { chooseFolder } from '../../parts/dialogs';
import { useJobFollower } from '../../parts/jobFollower';
import { SettingsUnread } from '../../parts/BackupFolderChoice';
import { readSettings, updateSettings } from '../../parts/settings';
import { JobLogPanel } from '../../parts/LogPanel';
import { followFfmpeg } from '../../parts/ffmpeg';
import { invoke } from '../../platform/bridge';
import {
  asFolderStates,
  asHistory,
  asImportStatus,
  asOutcome,
  asSettings,
  asZipListings,
  buildRequest,
  canStart,
  failedRunText,
  type FolderState,
  type HistoryEntry,
  type ImportKind,
  type ImportOutcome,
  type ImportSettings,
  type ImportStatus,
  type ZipListing,
} from './model';
import { History, RunPanel } from './RunPanel';
import { SourcePanels, TakeoutHelp } from './SourcePanels';

/** The view keeps the newest log lines only. */
export const IMPORT_LOG_LIMIT = 2000;

/** Hands out turns so that only the answer to the latest call of one kind is kept. */
function useTurns() {
  const seq = useRef(0);
  return () => {
    const mine = ++seq.current;
    return () => mine === seq.current;
  };
}

export function ImportView(props: { kind: ImportKind }) {
  const { kind } = props;
  const [settings, setSettings] = useState<ImportSettings>(() => asSettings(null));
  const [zips, setZips] = useState<ZipListing[]>([]);
  const [zipError, setZipError] = useState('');
  const [folders, setFolders] = useState<FolderState[]>([]);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  // Why the history could not be read: shown in place of its lines.
  const [historyError, setHistoryError] = useState('');
  // Why the settings could not be read: said above the sources, which would otherwise show no folder.
  const [settingsError, setSettingsError] = useState('');
  const [outcome, setOutcome] = useState<ImportOutcome | null>(null);
  const [startError, setStartError] = useState('');
  const [ffmpeg, setFfmpeg] = useState(true);
  const [starting, setStarting] = useState(false);
  // A stop was asked while this run goes on: the job ends within about a second.
  const [stopping, setStopping] = useState(false);

  const live = useRef(true);
  const current = useRef(settings);
  const settingsTurn = useTurns();
  const sourcesTurn = useTurns();
  const historyTurn = useTurns();

  const keepSettings = (next: ImportSettings) => {
    current.current = next;
    setSettings(next);
  };

  const loadSources = async (s: ImportSettings) => {
    const mine = sourcesTurn();
    if (kind === 'folder') {
      try {
        const next = asFolderStates(await invoke('folder_states'));
        if (live.current && mine() && next) setFolders(next);
      } catch {
        // an unreadable answer keeps the folders shown
      }
      return;
    }
    if (!s.sourceDir) {
      setZips([]);
      setZipError('');
      return;
    }
    try {
      const next = asZipListings(await invoke('import_list_zips', { dir: s.sourceDir }));
      if (!live.current || !mine()) return;
      setZips(next);
      setZipError('');
    } catch (e) {
      if (!live.current || !mine()) return;
      setZips([]);
      setZipError(errorText(e));
    }
  };

  const loadSettingsAndSources = async () => {
    const mine = settingsTurn();
    try {
      const next = asSettings(await readSettings());
      if (live.current && mine()) {
        keepSettings(next);
        setSettingsError('');
      }
    } catch (e) {
      // Unknown settings: the view keeps what it shows, and says why.
      if (live.current && mine() && !isMissingCommand(e)) setSettingsError(errorText(e));
    }
    if (live.current) await loadSources(current.current);
  };

  const loadHistory = async () => {
    const mine = historyTurn();
    try {
      const next = asHistory(await invoke('import_history', { kind }));
      if (!live.current || !mine()) return;
      // an answer of the wrong shape keeps the lines shown
      if (next) {
        setHistory(next);
        setHistoryError('');
      }
    } catch (e) {
      // The core could not read the history: the lines it holds are not known, and the card says why.
      if (!live.current || !mine()) return;
      setHistory([]);
      setHistoryError(errorText(e));
    }
  };

  useEffect(() => {
    live.current = true;
    void loadSettingsAndSources();
    // Only a known absence is warned about: while FFmpeg is still looked for, nothing is said.
    const stopAsking = followFfmpeg((answer) => {
      if (live.current) setFfmpeg(answer !== false);
    });
    void loadHistory();
    return () => {
      live.current = false;
      stopAsking();
    };
  }, [kind]);

  // No status answer: nothing is shown running until an event says so.
  const job = useJobFollower<ImportStatus>({
    statusCommand: 'import_status',
    args: { kind },
    progressEvent: `${kind}-progress`,
    doneEvent: `${kind}-done`,
    readStatus: asImportStatus,
    logLimit: IMPORT_LOG_LIMIT,
    pauseCommand: 'import_pause',
    stopCommand: 'import_stop',
    onDone: (payload) => {
      const next = asOutcome(payload);
      if (next) setOutcome(next);
      void loadHistory();
      void loadSettingsAndSources();
    },
  });
  const { status, running } = job;
  const stoppingNow = stopping && running;

  // A refused change shows nothing: the previous values stay.
  const change = async (patch: Partial<ImportSettings>) => {
    let answer: ImportSettings;
    try {
      answer = asSettings(await updateSettings(patch));
    } catch {
      return;
    }
    if (!live.current) return;
    keepSettings(answer);
    await loadSources(current.current);
  };

  const chooseInto = async (key: 'downloadDir' | 'sourceDir') => {
    const path = await chooseFolder(current.current[key]).catch(() => null);
    if (path) await change({ [key]: path });
  };

  const addFolder = async () => {
    const path = await chooseFolder().catch(() => null);
    if (!path) return;
    const list = current.current.folderSources;
    if (list.includes(path)) return;
    await change({ folderSources: [...list, path] });
  };

  const removeFolder = (path: string) =>
    change({ folderSources: current.current.folderSources.filter((p) => p !== path) });

  const start = async (dryRun: boolean) => {
    setStartError('');
    setStopping(false);
    setOutcome(null);
    job.clearLog();
    setStarting(true);
    try {
      await invoke('import_start', { kind, request: buildRequest(kind, current.current, dryRun) });
    } catch (e) {
      if (live.current) setStartError(errorText(e));
    } finally {
      if (live.current) setStarting(false);
    }
  };

  const failed = (e: unknown) => {
    if (live.current) setStartError(errorText(e));
  };
  const pause = (paused: boolean) => {
    setStartError('');
    job.pause(paused).catch(failed);
  };
  const stop = () => {
    setStartError('');
    setStopping(true);
    job.stop().catch(failed);
  };

  const startable = canStart(kind, settings, status) && !starting;
  const runError = failedRunText(status, running, outcome);

  return (
    <div class={`import-view import-${kind}`}>
      {kind === 'takeout' && <TakeoutHelp />}
      {settingsError && <SettingsUnread reason={settingsError} testId="import-settings-error" />}
      <SourcePanels
        kind={kind}
        settings={settings}
        zips={zips}
        zipError={zipError}
        folders={folders}
        running={running}
        current={() => current.current}
        change={change}
        chooseInto={chooseInto}
        refresh={() => loadSources(current.current)}
        addFolder={addFolder}
        removeFolder={removeFolder}
      />
      <RunPanel
        ffmpeg={ffmpeg}
        startable={startable}
        running={running}
        status={status}
        stoppingNow={stoppingNow}
        error={startError}
        runError={runError}
        outcome={outcome}
        onStart={(dryRun) => void start(dryRun)}
        onPause={pause}
        onStop={stop}
      />
      <History kind={kind} history={history} error={historyError} />
      <JobLogPanel testId="import-log" lines={job.log} />
    </div>
  );
}
