// The map of the gallery: the photos' positions as pins on the world base map, optionally over the
// relief tiles; the scan that finds the positions and the relief's download and removal.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatNumber, formatSize, percent } from '../../i18n/format';
import { language, t, tn } from '../../i18n/t';
import { ChooseBackupFolder, SettingsUnread, useBackupFolderRead } from '../../parts/BackupFolderChoice';
import { confirmBox, errorText, isMissingCommand } from '../../parts/commands';
import { useLive, useRounds } from '../../parts/live';
import { PauseLabel, StopButton } from '../../parts/StopButton';
import { useToolFollower, type ToolFollower } from '../../parts/toolFollower';
import { invoke } from '../../platform/bridge';
import { KEY_MAP_RELIEF_FOLDED, readKey, writeKey } from '../../platform/storage';
import {
  createMap,
  drawBaseMap,
  fetchBaseMap,
  loadBaseMap,
  setBackground,
  showPins,
  whenPinsIn,
  type MapHandle,
} from './leafletMap';
import { asGeoPositions, asReliefFolder, downloadingStatus, type GeoPositions } from './model';
import './map.css';

function ScanBar(props: {
  tools: ToolFollower;
  positions: GeoPositions | null;
  /** The backup folder: '' when none is chosen, null while not known. */
  folder: string | null;
  scan: () => void;
}) {
  const { tools, positions, scan } = props;
  const status = tools.status;
  const scanning = !!status && status.name === 'geo_scan' && status.running;
  return (
    <div class="map-bar">
      <h1 class="map-title">{t('Carte')}</h1>
      {props.folder === '' && !scanning ? (
        // A scan would only be refused: the folder is chosen first.
        <ChooseBackupFolder />
      ) : (
        <button
          type="button"
          class="btn primary"
          data-testid="map-scan"
          disabled={tools.running || props.folder === null}
          onClick={scan}
        >
          {positions ? t('Rescanner les photos') : t('Scanner les photos')}
        </button>
      )}
      {scanning ? (
        <>
          <button
            type="button"
            class="btn"
            data-testid="map-pause"
            onClick={() => void invoke('tool_pause', { paused: !status.paused }).catch(() => undefined)}
          >
            <PauseLabel paused={status.paused} />
          </button>
          <StopButton testId="map-stop" onStop={() => void invoke('tool_stop').catch(() => undefined)}>
            {t('Arrêter')}
          </StopButton>
          <span class="secondary" data-testid="map-status">
            {`${status.status} ${formatNumber(status.done)} / ${formatNumber(status.total)}`}
          </span>
        </>
      ) : (
        positions && (
          <span class="secondary" data-testid="map-status">
            {positions.stopped
              ? tn(
                  'Scan arrêté avant la fin : {n} photo géolocalisée sur {read}. Relancez le scan pour lire les autres.',
                  'Scan arrêté avant la fin : {n} photos géolocalisées sur {read}. Relancez le scan pour lire les autres.',
                  positions.points.length,
                  { read: tn('{n} photo lue', '{n} photos lues', positions.scanned) },
                )
              : tn(
                  '{n} photo géolocalisée sur {total}. Clic sur un groupe ou un point : voir les photos.',
                  '{n} photos géolocalisées sur {total}. Clic sur un groupe ou un point : voir les photos.',
                  positions.points.length,
                  { total: formatNumber(positions.scanned) },
                )}
          </span>
        )
      )}
    </div>
  );
}

/** Whether the user folded the relief card away, kept across visits. */
function readReliefFolded(): boolean {
  return readKey(KEY_MAP_RELIEF_FOLDED) === '1';
}

/**
 * The relief card: its download or removal, and beside them what failed (`error`, '' when nothing did)
 * or that the user cancelled the last download (`cancelled`). It sits over the map's corner, so it folds
 * into a small button that leaves the pins under it within reach.
 */
function ReliefPanel(props: {
  tools: ToolFollower;
  relief: string | null;
  error: string;
  cancelled: boolean;
  install: () => void;
  remove: () => void;
}) {
  const { tools, relief, error, cancelled, install, remove } = props;
  const [folded, setFolded] = useState(readReliefFolded);
  const fold = (next: boolean) => {
    setFolded(next);
    writeKey(KEY_MAP_RELIEF_FOLDED, next ? '1' : '0');
  };
  const status = tools.status;
  const installing = !!status && status.name === 'map_relief_install' && status.running;
  if (folded) {
    return (
      <button
        type="button"
        class="btn small map-relief-unfold"
        data-testid="map-relief-unfold"
        title={t('Afficher le panneau du relief')}
        onClick={() => fold(false)}
      >
        {installing ? t('Relief : {n} %', { n: Math.floor(percent(status.done, status.total)) }) : t('Relief')}
      </button>
    );
  }
  const foldButton = (
    <button
      type="button"
      class="map-relief-fold"
      data-testid="map-relief-fold"
      aria-label={t('Replier ce panneau')}
      title={t('Replier ce panneau')}
      onClick={() => fold(true)}
    >
      ×
    </button>
  );
  const failure = error !== '' && (
    <p class="error map-relief-error" data-testid="map-relief-error">
      {error}
    </p>
  );
  if (installing) {
    const f = downloadingStatus(status.status) ? formatSize : formatNumber;
    return (
      <div class="map-relief" data-testid="map-relief">
        {foldButton}
        <div>{status.status}</div>
        <div class="map-relief-track" role="progressbar" aria-valuemin={0} aria-valuemax={100}>
          <div class="map-relief-fill" style={{ width: `${percent(status.done, status.total)}%` }} />
        </div>
        {/* The button first: the counts beside it change width with every event. */}
        <div class="row small-gap">
          <StopButton class="btn small" onStop={tools.stop}>
            {t('Annuler')}
          </StopButton>
          <span class="secondary">{`${f(status.done)} / ${f(status.total)}`}</span>
        </div>
      </div>
    );
  }
  if (relief === null) {
    return (
      <div class="map-relief" data-testid="map-relief">
        {foldButton}
        <div>{t("Envie d'un fond avec le relief, les forêts et les déserts ?")}</div>
        {failure}
        {cancelled && !failure && (
          <p class="secondary map-relief-note" data-testid="map-relief-cancelled">
            {t('Téléchargement annulé.')}
          </p>
        )}
        <button
          type="button"
          class="btn primary small"
          data-testid="map-relief-install"
          disabled={tools.running}
          onClick={install}
        >
          {error !== '' ? t('Réessayer le téléchargement') : t('Télécharger le relief (environ 30 Mo)')}
        </button>
      </div>
    );
  }
  return (
    <div class="map-relief" data-testid="map-relief">
      {foldButton}
      {failure}
      <button type="button" class="btn small" data-testid="map-relief-remove" disabled={tools.running} onClick={remove}>
        {t('Retirer le relief')}
      </button>
    </div>
  );
}

export function MapView() {
  const frame = useFrame();
  const tools = useToolFollower();
  // Settings that could not be read are said as soon as the map is shown: a scan could only be refused.
  const { folder, unread } = useBackupFolderRead();
  const [positions, setPositions] = useState<GeoPositions | null>(null);
  // undefined while `map_relief` has not answered, null without relief, else the tiles folder.
  const [relief, setRelief] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState('');
  // What failed of the relief's download or removal, shown in its card.
  const [reliefError, setReliefError] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<MapHandle | null>(null);
  const frameRef = useRef(frame);
  frameRef.current = frame;

  // The map lives while the view is shown.
  useEffect(() => {
    if (!box.current) return;
    const made = createMap(box.current, (keys) => frameRef.current.showGalleryPaths(keys));
    handle.current = made;
    return () => {
      handle.current = null;
      made.destroy();
    };
  }, []);

  // The relief folder, asked again each time an install's outcome appears or is forgotten.
  const installed = tools.results.map_relief_install;
  const live = useLive();
  const newReliefRound = useRounds(live);
  useEffect(() => {
    const current = newReliefRound();
    invoke('map_relief')
      .then((v) => current() && setRelief(asReliefFolder(v)))
      .catch(() => current() && setRelief(null));
    // A download the user cancelled is no failure: the card goes back to its offer.
    if (installed?.error && !installed.cancelled) setReliefError(installed.error);
  }, [installed]);

  // The positions of the last scan, until a scan of this view answers. A cache the core could not read
  // is said, not shown as a map without positions.
  useEffect(() => {
    invoke('geo_cached')
      .then((v) => {
        const cached = asGeoPositions(v);
        if (live.current && cached) setPositions((p) => p ?? cached);
      })
      .catch((e) => {
        if (live.current && !isMissingCommand(e)) setError((shown) => shown || errorText(e));
      });
  }, []);
  const scanned = tools.results.geo_scan;
  useEffect(() => {
    if (!scanned) return;
    if (scanned.error !== undefined) {
      setError(scanned.error);
      return;
    }
    const found = asGeoPositions(scanned.result);
    if (found) setPositions(found);
  }, [scanned]);

  // The base map, drawn again whenever the relief state changes. Pins being taken in come first: the
  // file is read, and the map drawn, once they are painted.
  useEffect(() => {
    const map = handle.current;
    if (!map || relief === undefined) return;
    setBackground(map, relief);
    let live = true;
    let drawing: { remove: () => void } | null = null;
    const here = () => live && handle.current === map;
    void fetchBaseMap()
      .then(() => (here() ? whenPinsIn(map) : undefined))
      .then(() => (here() ? loadBaseMap() : null))
      .then(async (base) => {
        if (!here()) return;
        await whenPinsIn(map);
        if (here()) drawing = drawBaseMap(map, base, relief, language());
      });
    return () => {
      live = false;
      drawing?.remove();
    };
  }, [relief]);

  // Before the next paint, so that a base map ready at that moment waits for these pins.
  useLayoutEffect(() => {
    if (handle.current && positions) showPins(handle.current, positions.points);
  }, [positions]);

  const start = (name: string) => {
    setError('');
    tools.start(name).catch((e) => setError(errorText(e)));
  };
  const installRelief = () => {
    setReliefError('');
    tools.start('map_relief_install').catch((e) => setReliefError(errorText(e)));
  };
  const removeRelief = () => {
    if (
      !confirmBox(
        t('Retirer le fond en relief ? La carte reviendra au fond simple ; vous pourrez le télécharger de nouveau.'),
      )
    )
      return;
    setReliefError('');
    invoke('map_relief_remove')
      .then(() => {
        newReliefRound(); // a relief answer still on its way is out of date
        setRelief(null);
      })
      .catch((e) => setReliefError(errorText(e)));
  };

  return (
    <div class="map-view">
      <ScanBar tools={tools} positions={positions} folder={folder} scan={() => start('geo_scan')} />
      {error !== '' && error !== unread ? (
        <p class="error map-error" data-testid="map-error">
          {error}
        </p>
      ) : (
        unread !== '' && <SettingsUnread reason={unread} testId="map-error" class="map-error" />
      )}
      <div class="map-area">
        <div class="map-box" ref={box} data-testid="map-box" />
        {relief !== undefined && (
          <ReliefPanel
            tools={tools}
            relief={relief}
            error={reliefError}
            cancelled={installed?.cancelled === true}
            install={installRelief}
            remove={removeRelief}
          />
        )}
      </div>
    </div>
  );
}
