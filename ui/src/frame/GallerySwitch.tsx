// The segmented switch at the top of the gallery section.

import { t, tk } from '../i18n/t';

const VIEWS = [
  { id: 'photos', label: tk('Photos') },
  { id: 'map', label: tk('Carte') },
  { id: 'people', label: tk('Personnes') },
];

export function GallerySwitch(props: { current: string; onChoose: (id: string) => void }) {
  return (
    <div class="segmented" role="group">
      {VIEWS.map((v) => (
        <button
          type="button"
          key={v.id}
          class={v.id === props.current ? 'segment current' : 'segment'}
          aria-pressed={v.id === props.current}
          onClick={() => props.onChoose(v.id)}
        >
          {t(v.label)}
        </button>
      ))}
    </div>
  );
}
