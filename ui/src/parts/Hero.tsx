// The banner that opens a screen: a round tone icon, a title, a text and an optional main action.

import type { ComponentChildren } from 'preact';
import { ExclamationIcon, PlusIcon, QuestionIcon, SyncIcon, TickIcon } from './icons';

export type HeroTone = 'ok' | 'todo' | 'idle' | 'busy' | 'info';

export interface HeroAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
}

const TONE_ICON: Record<HeroTone, () => preact.JSX.Element> = {
  ok: TickIcon,
  todo: ExclamationIcon,
  idle: PlusIcon,
  busy: SyncIcon,
  info: QuestionIcon,
};

export function Hero(props: {
  tone: HeroTone;
  title: string;
  text?: string;
  /** Said under the title in place of a text, when a sentence alone cannot say it. */
  body?: ComponentChildren;
  action?: HeroAction;
  extra?: ComponentChildren;
}) {
  const ToneIcon = TONE_ICON[props.tone];
  return (
    <section class={`hero hero-${props.tone}`} role="status">
      <div class="hero-icon">
        <ToneIcon />
      </div>
      <div class="hero-body">
        <h1 class="hero-title">{props.title}</h1>
        {props.text && <p class="hero-text">{props.text}</p>}
        {props.body}
      </div>
      {(props.action || props.extra) && (
        <div class="hero-actions">
          {props.action && (
            <button type="button" class="btn primary" onClick={props.action.onClick} disabled={props.action.disabled}>
              {props.action.label}
            </button>
          )}
          {props.extra}
        </div>
      )}
    </section>
  );
}
