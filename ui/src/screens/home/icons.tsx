// Icons of the Home screen's cards.

import { Icon } from '../../parts/icons';

export const CloudIcon = () => (
  <Icon>
    <path d="M7 18.5h10.5a4 4 0 0 0 .6-7.95A5.5 5.5 0 0 0 7.4 9.6 4.5 4.5 0 0 0 7 18.5Z" />
  </Icon>
);

export const DiskIcon = () => (
  <Icon>
    <rect x="3.5" y="6" width="17" height="12" rx="2.5" />
    <path d="M3.5 13.5h17" />
    <path d="M16.5 16h.01" />
  </Icon>
);
