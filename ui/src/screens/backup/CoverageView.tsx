// The month-by-month coverage: a table of years and months coloured by the number of files, the
// periods without any photo, and the marks the user puts on months.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatNumber, formatSize, monthLabel, shortMonthName } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { ChooseBackupFolder, useBackupFolder } from '../../parts/BackupFolderChoice';
import { errorText } from '../../parts/commands';
import { asCoverage, asMarks, monthFiles, type Coverage, type Mark } from '../../parts/coverage';
import { onBackupFolderChange } from '../../parts/settings';
import { invoke } from '../../platform/bridge';
import type { BackupViewProps } from './BackupSection';
import {
  elidesDe,
  gapMonths,
  gapRangeText,
  gaps,
  scaleColour,
  scaleValue,
  summary,
  tableShape,
  type TableShape,
} from './model';

interface Menu {
  month: string;
  x: number;
  y: number;
}

const MONTHS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12];

function monthKey(year: number, month: number): string {
  return `${String(year).padStart(4, '0')}-${String(month).padStart(2, '0')}`;
}

function inRange(key: string, shape: TableShape): boolean {
  return key >= shape.first && key <= shape.last;
}

function cellTooltip(c: Coverage, key: string): string {
  const m = c.months[key];
  let tip = monthLabel(key, true) + '\n';
  tip += m
    ? [tn('{n} photo', '{n} photos', m.photos), tn('{n} vidéo', '{n} vidéos', m.videos), formatSize(m.bytes)].join(', ')
    : t('aucun fichier');
  if (c.marks[key] === 'complete') tip += '\n' + t('Marqué complet');
  else if (c.marks[key] === 'nothing') tip += '\n' + t('Marqué : rien à récupérer');
  return tip;
}

/** "See the photos of" a month, with "d'" before a month that begins with a vowel in French. */
function showMonthLabel(month: string): string {
  const m = monthLabel(month);
  return elidesDe(m) ? t("Voir les photos d'{m}", { m }) : t('Voir les photos de {m}', { m });
}

export function CoverageView(props: BackupViewProps) {
  const frame = useFrame();
  // Without a backup folder there is nothing to count: the view offers to choose it.
  const noFolder = useBackupFolder() === '';
  const [coverage, setCoverage] = useState<Coverage | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [menu, setMenu] = useState<Menu | null>(null);
  const menuBox = useRef<HTMLUListElement>(null);
  // A menu opened near the window's right or bottom edge is moved back inside the window.
  useLayoutEffect(() => {
    const box = menuBox.current?.getBoundingClientRect();
    if (!menu || !box || box.width === 0) return;
    const x = Math.max(4, Math.min(menu.x, window.innerWidth - box.width - 4));
    const y = Math.max(4, Math.min(menu.y, window.innerHeight - box.height - 4));
    if (x !== menu.x || y !== menu.y) setMenu({ ...menu, x, y });
  }, [menu]);
  const [copied, setCopied] = useState('');

  const load = async () => {
    setError('');
    setLoading(true);
    try {
      const c = asCoverage(await invoke('coverage_scan'));
      if (c) setCoverage(c);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    void load();
    // A folder chosen here or elsewhere on the page: its months are read.
    return onBackupFolderChange(() => void load());
  }, []);

  // The section's banner follows what this view read and marked.
  useEffect(() => {
    if (coverage) props.onCoverage(coverage);
  }, [coverage]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [menu]);

  /** Sends one mark; true when the core kept it. The error shown is that of the last action. */
  const setMark = async (month: string, mark: Mark | '') => {
    try {
      const marks = asMarks(await invoke('coverage_set_mark', { month, mark }));
      setCoverage((c) => (c ? { ...c, marks } : c));
      setError('');
      return true;
    } catch (e) {
      setError(errorText(e)); // the marks stay as they were
      return false;
    }
  };

  const fillIn = (month: string) => {
    const label = monthLabel(month);
    void invoke('clipboard_set_text', { text: label }).catch(() => undefined);
    setCopied(label);
    frame.navigate('import', 'sync');
  };

  const openMenu = (month: string, e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ month, x: e.clientX, y: e.clientY });
  };

  const shape = coverage ? tableShape(coverage) : null;

  if (noFolder)
    return (
      <div class="coverage">
        <section class="card">
          <ChooseBackupFolder />
        </section>
      </div>
    );

  return (
    <div class="coverage">
      <div class="coverage-bar">
        <button type="button" class="btn" data-testid="coverage-refresh" disabled={loading} onClick={() => void load()}>
          {loading ? t('Analyse…') : t('Rafraîchir')}
        </button>
      </div>
      {/* Unread settings are said once, by the section's banner. */}
      {error && props.settingsUnread !== null && error !== props.settingsUnread && <p class="error">{error}</p>}
      {coverage && (
        <CoverageContent
          coverage={coverage}
          shape={shape}
          copied={copied}
          onShow={(month) => frame.showGalleryMonth(month)}
          onMenu={openMenu}
          onFill={fillIn}
          onMarkGap={async (months) => {
            for (const month of months) if (!(await setMark(month, 'nothing'))) break;
          }}
        />
      )}
      {menu && coverage && (
        <ul
          class="context-menu"
          role="menu"
          data-testid="coverage-menu"
          ref={menuBox}
          style={{ left: `${menu.x}px`, top: `${menu.y}px` }}
          onClick={(e) => e.stopPropagation()}
        >
          {monthFiles(coverage, menu.month) > 0 && (
            <MenuItem
              label={showMonthLabel(menu.month)}
              onChoose={() => {
                setMenu(null);
                frame.showGalleryMonth(menu.month);
              }}
            />
          )}
          <MenuItem
            label={t('Compléter avec la Synchronisation')}
            onChoose={() => {
              setMenu(null);
              fillIn(menu.month);
            }}
          />
          <li class="context-separator" role="separator" />
          <MenuItem
            label={
              coverage.marks[menu.month] === 'complete'
                ? t('Retirer la marque « complet »')
                : t('Marquer « complet »')
            }
            onChoose={() => {
              setMenu(null);
              void setMark(menu.month, coverage.marks[menu.month] === 'complete' ? '' : 'complete');
            }}
          />
          <MenuItem
            label={
              coverage.marks[menu.month] === 'nothing'
                ? t('Retirer « rien à récupérer »')
                : t('Marquer « rien à récupérer »')
            }
            onChoose={() => {
              setMenu(null);
              void setMark(menu.month, coverage.marks[menu.month] === 'nothing' ? '' : 'nothing');
            }}
          />
        </ul>
      )}
    </div>
  );
}

function MenuItem(props: { label: string; onChoose: () => void }) {
  return (
    <li role="none">
      <button type="button" role="menuitem" class="context-item" onClick={props.onChoose}>
        {props.label}
      </button>
    </li>
  );
}

function CoverageContent(props: {
  coverage: Coverage;
  shape: TableShape | null;
  copied: string;
  onShow: (month: string) => void;
  onMenu: (month: string, e: MouseEvent) => void;
  onFill: (month: string) => void;
  onMarkGap: (months: string[]) => Promise<void>;
}) {
  const { coverage: c, shape } = props;
  const notice = props.copied && (
    <p class="good coverage-copied">
      {t('« {term} » copié : collez-le dans la recherche de la page Google après « Nouvelle sélection ».', {
        term: props.copied,
      })}
    </p>
  );
  if (!shape)
    return (
      <>
        {notice}
        <p class="hint" data-testid="coverage-empty">
          {c.folderMissing
            ? t('Le dossier de sauvegarde est introuvable : branchez le disque qui le contient.')
            : t('Aucun fichier daté dans le dossier de sauvegarde.')}
        </p>
      </>
    );

  const s = summary(c, shape);
  const holes = gaps(c, shape);
  const range = { from: monthLabel(shape.first), to: monthLabel(shape.last) };
  return (
    <>
      {notice}
      <p class="coverage-summary" data-testid="coverage-summary">
        {elidesDe(range.from) ? t("D'{from} à {to} :", range) : t('De {from} à {to} :', range)}{' '}
        <b>{tn('{n} fichier', '{n} fichiers', s.files)}</b>
        {`, ${[
          // French keeps "mois" in the plural: its singular form reads "avec photos" to stay a key of its own.
          tn('{n} mois avec photos', '{n} mois avec des photos', s.covered),
          tn('{n} mois vide à vérifier', '{n} mois vides à vérifier', s.empty),
          tn('{n} mois marqué complet', '{n} mois marqués complets', s.complete),
        ].join(', ')}.`}
        {c.unknownCount > 0 &&
          ' ' +
            tn('{n} fichier sans date dans « unknown ».', '{n} fichiers sans date dans « unknown ».', c.unknownCount)}
      </p>
      <div class="coverage-legend">
        <span>{t('Peu')}</span>
        {[0, 0.25, 0.5, 0.75, 1].map((v) => (
          <span key={v} class="legend-chip" style={{ background: scaleColour(v).background }} />
        ))}
        <span>{t('Beaucoup')}</span>
        <span class="legend-chip empty" />
        <span>{t('Vide')}</span>
        <span class="legend-chip nothing" />
        <span>{t('Rien à récupérer')}</span>
      </div>
      <div class="coverage-scroll">
        <table class="coverage-table" data-testid="coverage-table">
          <thead>
            <tr>
              <th />
              {MONTHS.map((m) => (
                <th key={m}>{shortMonthName(m)}</th>
              ))}
              <th class="total">{t('Total')}</th>
            </tr>
          </thead>
          <tbody>
            {shape.years.map((year) => {
              let yearTotal = 0;
              const cells = MONTHS.map((m) => {
                const key = monthKey(year, m);
                if (!inRange(key, shape)) return <td key={key} class="cell blank" />;
                const files = monthFiles(c, key);
                yearTotal += files;
                const mark = c.marks[key];
                const counts = c.months[key];
                const classes = ['cell'];
                let style: Record<string, string> | undefined;
                if (files > 0) style = scaleColour(scaleValue(files, shape.max));
                else classes.push(mark === 'nothing' ? 'nothing' : 'empty');
                if (mark === 'complete') classes.push('complete');
                return (
                  <td
                    key={key}
                    class={classes.join(' ')}
                    style={style}
                    title={cellTooltip(c, key)}
                    data-month={key}
                    onClick={(e) => (files > 0 ? props.onShow(key) : props.onMenu(key, e))}
                    onContextMenu={(e) => props.onMenu(key, e)}
                  >
                    <b>{files === 0 ? (mark === 'nothing' ? '–' : '0') : formatNumber(files)}</b>
                    {files > 0 && counts && (
                      <small>
                        {counts.photos}p {counts.videos}v{mark === 'complete' ? ' ✓' : ''}
                      </small>
                    )}
                  </td>
                );
              });
              return (
                <tr key={year}>
                  <th class="year">{year}</th>
                  {cells}
                  <td class="total">{formatNumber(yearTotal)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <section class="card gaps" data-testid="coverage-gaps">
        <h2 class="card-title">{t('Mois à récupérer')}</h2>
        {holes.length === 0 ? (
          <p class="hint">
            {t(
              'Tous les mois entre votre première et votre dernière photo ont des fichiers. Marquez « complet » ceux que vous avez entièrement récupérés.',
            )}
          </p>
        ) : (
          <>
            <p class="hint">
              {t(
                "Ces périodes n'ont aucune photo. Pour chacune : « Compléter » copie le mois et ouvre la Synchronisation ; ou marquez « rien à récupérer » s'il n'y a rien sur Google.",
              )}
            </p>
            <ul class="gap-list">
              {holes.map((gap) => (
                <li key={gap.from} class="gap" data-from={gap.from}>
                  <span class="gap-range">{gapRangeText(gap)}</span>
                  <button type="button" class="btn small primary" onClick={() => props.onFill(gap.from)}>
                    {t('Compléter')}
                  </button>
                  <button type="button" class="btn small" onClick={() => void props.onMarkGap(gapMonths(gap))}>
                    {t('Rien à récupérer')}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
    </>
  );
}
