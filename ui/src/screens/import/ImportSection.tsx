// The import section: the chooser of the ways to import, or one way's view under its header.

import { useFrame } from '../../frame/context';
import { t } from '../../i18n/t';
import { Chooser } from './Chooser';
import { SyncView } from '../sync/SyncView';
import { ImportView } from './ImportView';
import './import.css';

function wayTitle(sub: string): string {
  if (sub === 'takeout') return 'Google Takeout';
  if (sub === 'folder') return t('Disque dur ou clé USB');
  return t('Google Photos (sélection)');
}

function ViewHeader(props: { title: string }) {
  const frame = useFrame();
  return (
    <header class="import-header">
      <a
        href="#"
        class="back-link"
        data-testid="import-back"
        onClick={(e) => {
          e.preventDefault();
          frame.navigate('import');
        }}
      >
        {t("← Toutes les façons d'importer")}
      </a>
      <h1 class="page-title">{props.title}</h1>
    </header>
  );
}

export function ImportSection(props: { sub: string }) {
  const { sub } = props;
  if (sub === '') return <Chooser />;
  return (
    <div class="import-section">
      <ViewHeader title={wayTitle(sub)} />
      {(sub === 'takeout' || sub === 'folder') && <ImportView kind={sub} />}
      {sub === 'sync' && <SyncView />}
    </div>
  );
}
