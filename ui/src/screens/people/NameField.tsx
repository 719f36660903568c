// The field in which a person's name is edited. It holds at most NAME_LIMIT characters, counted as the
// core counts them (a character outside the basic plane is one, not two); Enter and leaving the field
// end the editing, Escape drops it.

import { useEffect, useRef } from 'preact/hooks';
import { t } from '../../i18n/t';
import { cutToChars, NAME_LIMIT, renameText } from './model';

export function NameField(props: { name: string; onEnd: (typed: string | null) => void }) {
  const field = useRef<HTMLInputElement>(null);
  // Enter, Escape and the blur that follows them: only the first one ends the editing.
  const ended = useRef(false);

  useEffect(() => {
    field.current?.focus();
  }, []);

  const end = (keep: boolean) => {
    if (ended.current) return;
    ended.current = true;
    props.onEnd(keep ? renameText(field.current?.value ?? props.name, props.name) : null);
  };

  const onInput = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const cut = cutToChars(input.value, NAME_LIMIT);
    if (cut === input.value) return;
    const caret = Math.min(input.selectionStart ?? cut.length, cut.length);
    input.value = cut;
    input.setSelectionRange(caret, caret);
  };

  return (
    <input
      ref={field}
      type="text"
      class="person-name-field"
      data-testid="person-name-field"
      defaultValue={props.name}
      placeholder={t('Nom')}
      onInput={onInput}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          end(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          end(false);
        }
      }}
      onBlur={() => end(true)}
    />
  );
}
