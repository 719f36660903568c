// A closed panel holding a job's log lines.

import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n/t';

/** The panel; with `follow`, the lines keep their newest at the bottom in view as they arrive. */
export function LogPanel(props: { lines: string[]; title?: string; follow?: boolean }) {
  const pre = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (props.follow && pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [props.lines, props.follow]);
  return (
    <details class="log-panel">
      <summary>{props.title ?? t('Détails techniques (journal)')}</summary>
      <pre ref={pre} class="log-lines">
        {props.lines.join('\n')}
      </pre>
    </details>
  );
}

/** A running job's log: "Rien pour l'instant." until its first line, the newest line kept in view. */
export function JobLogPanel(props: { lines: string[]; title?: string; testId: string }) {
  return (
    <div data-testid={props.testId}>
      <LogPanel
        title={props.title}
        follow
        lines={props.lines.length > 0 ? props.lines : [t("Rien pour l'instant.")]}
      />
    </div>
  );
}
