// The source side of an import view: the backup folder (step 1) and what is imported (step 2), the
// Takeout zips or the folders.

import type { ComponentChildren } from 'preact';
import { formatDate, formatSize } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { openUrl } from '../../parts/commands';
import { TAKEOUT_HOST } from '../../platform/sites';
import { newZipCount, type FolderState, type ImportKind, type ImportSettings, type ZipListing } from './model';

export function StepCard(props: { step: number; title: string; children: ComponentChildren }) {
  return (
    <section class="card import-step">
      <h2 class="card-title">
        <span class="step-number">{props.step}</span>
        {props.title}
      </h2>
      {props.children}
    </section>
  );
}

/** A read-only folder field with its "Choisir…" button; extra buttons follow as children. */
function PathRow(props: {
  value: string;
  field: string;
  choose: string;
  disabled: boolean;
  onChoose: () => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="row field-row">
      <input
        type="text"
        class="path-field"
        readOnly
        value={props.value}
        placeholder={t('Aucun dossier choisi')}
        data-testid={props.field}
      />
      <button type="button" class="btn" disabled={props.disabled} data-testid={props.choose} onClick={props.onChoose}>
        {t('Choisir…')}
      </button>
      {props.children}
    </div>
  );
}

export function TakeoutHelp() {
  return (
    <details class="takeout-help card">
      <summary>{t('Comment obtenir vos zips Google Takeout')}</summary>
      <ol type="a">
        <li>
          {t(
            `Sur ${TAKEOUT_HOST}, connecté à votre compte : « Tout désélectionner », puis cochez seulement « Google Photos ».`,
          )}
        </li>
        <li>
          {t(
            "« Étape suivante » : envoi d'un lien par e-mail, exporter une fois, type .zip, taille 50 Go. « Créer une exportation ».",
          )}
        </li>
        <li>
          {t(
            "Google prépare l'export (de quelques minutes à plusieurs jours) et vous envoie un e-mail. Téléchargez tous les zips dans un même dossier, sans les décompresser.",
          )}
        </li>
        <li>
          {t(
            "Ci-dessous : choisissez ce dossier, puis « Importer ». Vous pouvez rejouer un import sans risque : rien n'est copié deux fois.",
          )}
        </li>
      </ol>
      <button type="button" class="btn" onClick={() => openUrl(`https://${TAKEOUT_HOST}/`)}>
        {t(`Ouvrir ${TAKEOUT_HOST}`)}
      </button>
    </details>
  );
}

function zipCountLine(zips: ZipListing[]): string {
  const fresh = newZipCount(zips);
  const count = tn('{n} zip', '{n} zips', zips.length);
  const state =
    fresh === 0
      ? zips.length === 1
        ? t('déjà importé')
        : t('tous déjà importés')
      : tn('{n} jamais importé', '{n} jamais importés', fresh);
  return `${count}, ${state}`;
}

function ZipList(props: { zips: ZipListing[] }) {
  return (
    <>
      <p class="zip-count">{zipCountLine(props.zips)}</p>
      <ul class="source-list">
        {props.zips.map((zip) => (
          <li class="source-row" data-testid="import-zip" key={zip.path}>
            <span class="source-name" title={zip.path}>
              {zip.name}
            </span>
            <span class="source-size">{formatSize(zip.size)}</span>
            <span class={zip.imported ? 'badge good' : 'badge todo'} data-testid="import-zip-badge">
              {zip.imported ? t('Importé') : t('Nouveau')}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

function FolderBadge(props: { folder: FolderState }) {
  const { folder } = props;
  if (!folder.exists) {
    return (
      <span class="badge warn" data-testid="import-folder-badge">
        {t('Introuvable')}
      </span>
    );
  }
  if (folder.lastImport) {
    return (
      <span class="badge good" data-testid="import-folder-badge">
        {t('Importé le {d}', { d: formatDate(folder.lastImport) })}
      </span>
    );
  }
  return (
    <span class="badge todo" data-testid="import-folder-badge">
      {t('Jamais importé')}
    </span>
  );
}

export interface SourcePanelsProps {
  kind: ImportKind;
  settings: ImportSettings;
  zips: ZipListing[];
  zipError: string;
  folders: FolderState[];
  running: boolean;
  /** The settings as last kept: a change may be answered before the view draws it. */
  current: () => ImportSettings;
  /** Sends a settings change; a refused change keeps the previous values. */
  change: (patch: Partial<ImportSettings>) => Promise<void>;
  chooseInto: (key: 'downloadDir' | 'sourceDir') => Promise<void>;
  refresh: () => Promise<void>;
  addFolder: () => Promise<void>;
  removeFolder: (path: string) => Promise<void>;
}

/** Steps 1 and 2: the backup folder and the sources. */
export function SourcePanels(props: SourcePanelsProps) {
  const { kind, settings, zips, zipError, folders, running } = props;
  return (
    <>
      <StepCard step={1} title={t('Dossier de sauvegarde')}>
        <p class="hint first">{t('Là où vos photos sont rangées, par année et par mois.')}</p>
        <PathRow
          value={settings.downloadDir}
          field="import-backup-dir"
          choose="import-choose-backup"
          disabled={running}
          onChoose={() => void props.chooseInto('downloadDir')}
        />
      </StepCard>

      <StepCard step={2} title={kind === 'takeout' ? t('Vos zips Takeout') : t('Dossiers à importer')}>
        <p class="hint first">
          {kind === 'takeout'
            ? t("Le dossier où vous avez téléchargé les zips. Gardez-les après l'import : ils servent de copie de secours.")
            : t('Ajoutez un ou plusieurs dossiers. Sans date de prise de vue dans la photo, la date du fichier est utilisée.')}
        </p>
        {kind === 'takeout' ? (
          <>
            <PathRow
              value={settings.sourceDir}
              field="import-source-dir"
              choose="import-choose-source"
              disabled={running}
              onChoose={() => void props.chooseInto('sourceDir')}
            >
              <button
                type="button"
                class="btn"
                disabled={running || !settings.sourceDir}
                data-testid="import-refresh"
                onClick={() => void props.refresh()}
              >
                {t('Actualiser')}
              </button>
            </PathRow>
            {zipError && (
              <p class="error" data-testid="import-zip-error">
                {zipError}
              </p>
            )}
            {zips.length > 0 && <ZipList zips={zips} />}
            {settings.sourceDir && zips.length === 0 && !zipError && (
              <p class="hint">
                {t("Aucun zip dans ce dossier. S'il contient un export déjà décompressé, il sera lu tel quel.")}
              </p>
            )}
            <label class="check">
              <input
                type="checkbox"
                name="includeEdited"
                checked={settings.includeEdited}
                disabled={running}
                onChange={(e) => {
                  const box = e.currentTarget;
                  const wanted = box.checked;
                  box.checked = props.current().includeEdited;
                  void props.change({ includeEdited: wanted }).then(() => {
                    box.checked = props.current().includeEdited;
                  });
                }}
              />
              <span>{t('Importer aussi les versions retouchées (-edited)')}</span>
            </label>
          </>
        ) : (
          <>
            <div class="row field-row">
              <button
                type="button"
                class="btn"
                disabled={running}
                data-testid="import-add-folder"
                onClick={() => void props.addFolder()}
              >
                {t('Ajouter un dossier…')}
              </button>
            </div>
            {folders.length === 0 ? (
              <p class="hint">
                {t('Aucun dossier. Cliquez « Ajouter un dossier » (disque dur, clé USB, dossier du PC).')}
              </p>
            ) : (
              <ul class="source-list">
                {folders.map((folder) => (
                  <li class="source-row" data-testid="import-folder" key={folder.path}>
                    <span class="source-name" title={folder.path}>
                      {folder.path}
                    </span>
                    <FolderBadge folder={folder} />
                    <button
                      type="button"
                      class="btn small"
                      disabled={running}
                      data-testid="import-folder-remove"
                      onClick={() => void props.removeFolder(folder.path)}
                    >
                      {t('Retirer')}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </StepCard>
    </>
  );
}
