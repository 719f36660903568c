// The correction screen of one person: all of its faces, the ones clicked taken out of it.

import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n/t';
import { errorText } from '../../parts/commands';
import { useLive, useRounds } from '../../parts/live';
import { invoke } from '../../platform/bridge';
import { asFaces, distinctInOrder, type FaceInfo } from './model';
import { FaceCircle } from './FaceCircle';

export function PersonFaces(props: {
  id: string;
  name: string;
  onBack: () => void;
  onShowPhotos: (paths: string[]) => void;
}) {
  // The person's id as the core last named it: taking faces out of a group makes it a person.
  const [id, setId] = useState(props.id);
  // Grows to read the faces again under the same id.
  const [reads, setReads] = useState(0);
  const [faces, setFaces] = useState<FaceInfo[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [error, setError] = useState('');
  // A removal runs: a second click would send the same faces again under an id the first may have
  // changed. The ref turns it away before the page redraws.
  const [removing, setRemoving] = useState(false);
  const busy = useRef(false);
  const live = useLive();
  const newRound = useRounds(live);

  useEffect(() => {
    const current = newRound();
    invoke('faces_person', { id }).then(
      (answer) => {
        if (current()) setFaces(asFaces(answer));
      },
      (e) => {
        if (!current()) return;
        // The faces shown before may no longer be this person's: none is offered for removal.
        setFaces(null);
        setError(errorText(e));
      },
    );
  }, [id, reads]);

  const remove = async () => {
    if (busy.current) return;
    busy.current = true;
    setRemoving(true);
    try {
      await removeSelected();
    } finally {
      busy.current = false;
      if (live.current) setRemoving(false);
    }
  };

  const removeSelected = async () => {
    const keys = selected;
    setError('');
    try {
      const answer = await invoke<unknown>('faces_remove', { id, keys });
      if (!live.current) return;
      setSelected([]);
      if (typeof answer === 'string' && answer !== '' && answer !== id) setId(answer);
      else setReads((n) => n + 1);
    } catch (e) {
      if (!live.current) return;
      setError(errorText(e));
      // The grouping may have changed: show what the core holds now.
      setSelected([]);
      setReads((n) => n + 1);
    }
  };

  const toggle = (key: string) =>
    setSelected((list) => (list.includes(key) ? list.filter((k) => k !== key) : [...list, key]));

  return (
    <div class="person-faces" data-testid="person-faces">
      <a
        href="#"
        class="people-back"
        data-testid="people-back"
        onClick={(e) => {
          e.preventDefault();
          props.onBack();
        }}
      >
        {'← '}
        {t('Toutes les personnes')}
      </a>
      <h1 class="page-title" data-testid="person-title">
        {props.name || t('Sans nom')}
      </h1>
      <p class="hint" data-testid="person-hint">
        {t('Cliquez sur les visages qui ne sont pas cette personne (une croix les marque), puis retirez-les.')}
      </p>
      <div class="row field-row">
        <button
          type="button"
          class="btn primary"
          data-testid="faces-remove"
          disabled={selected.length === 0 || removing}
          onClick={() => void remove()}
        >
          {t('Retirer de cette personne ({n})', { n: selected.length })}
        </button>
        {faces && (
          <button
            type="button"
            class="btn"
            data-testid="person-photos"
            onClick={() => props.onShowPhotos(distinctInOrder(faces.map((f) => f.p)))}
          >
            {t('Voir ses photos')}
          </button>
        )}
      </div>
      {error && (
        <p class="error" data-testid="person-error">
          {error}
        </p>
      )}
      {faces && (
        <div class="faces-grid" data-testid="faces-grid">
          {faces.map((f) => {
            const on = selected.includes(f.key);
            return (
              <button
                type="button"
                key={f.key}
                class={on ? 'face-choice selected' : 'face-choice'}
                data-testid="face-choice"
                data-key={f.key}
                title={f.p}
                aria-pressed={on}
                onClick={() => toggle(f.key)}
              >
                <FaceCircle face={f} size={84} />
                {on && <span class="face-badge">✕</span>}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
