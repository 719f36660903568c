// The left column: the product, the sections, the face analysis note, Settings and the version.

import type { JSX } from 'preact';
import { t } from '../i18n/t';
import { FacesIndicator } from '../parts/FacesIndicator';
import { GearIcon, HelpIcon, HouseIcon, ImportIcon, PictureIcon, ShieldIcon } from '../parts/icons';
import { SECTIONS } from '../parts/nav';

const ICONS: Record<string, () => JSX.Element> = {
  home: HouseIcon,
  backup: ShieldIcon,
  import: ImportIcon,
  gallery: PictureIcon,
  help: HelpIcon,
  settings: GearIcon,
};

function Entry(props: { id: string; label: string; current: boolean; onChoose: (id: string) => void }) {
  const EntryIcon = ICONS[props.id];
  return (
    <button
      type="button"
      class={props.current ? 'nav-entry current' : 'nav-entry'}
      aria-current={props.current ? 'page' : undefined}
      data-section={props.id}
      onClick={() => props.onChoose(props.id)}
    >
      <EntryIcon />
      <span>{t(props.label)}</span>
    </button>
  );
}

export function Sidebar(props: {
  current: string;
  version: string;
  onChoose: (section: string) => void;
  onOpenFaces: () => void;
}) {
  const main = SECTIONS.filter((s) => s.id !== 'settings');
  const settings = SECTIONS.find((s) => s.id === 'settings')!;
  return (
    <aside class="sidebar">
      <div class="brand">
        <img class="brand-icon" src="/icon-128.png" alt="" width={34} height={34} />
        <span class="brand-name">Velmora</span>
      </div>
      <nav class="nav" aria-label={t('Menu principal')}>
        {main.map((s) => (
          <Entry key={s.id} id={s.id} label={s.label} current={props.current === s.id} onChoose={props.onChoose} />
        ))}
      </nav>
      <FacesIndicator onOpen={props.onOpenFaces} />
      <div class="sidebar-foot">
        <Entry
          id={settings.id}
          label={settings.label}
          current={props.current === settings.id}
          onChoose={props.onChoose}
        />
        <div class="product">
          <div class="product-line">Velmora by BREVANT</div>
          {props.version && <div class="product-version">{`Velmora v2 (${props.version})`}</div>}
        </div>
      </div>
    </aside>
  );
}
