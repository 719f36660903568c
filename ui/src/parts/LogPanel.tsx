// A closed panel holding a job's log lines.

import { t } from '../i18n/t';

export function LogPanel(props: { lines: string[]; title?: string }) {
  return (
    <details class="log-panel">
      <summary>{props.title ?? t('Détails techniques (journal)')}</summary>
      <pre class="log-lines">{props.lines.join('\n')}</pre>
    </details>
  );
}
