// The drop zone's download icon.

import { Icon } from '../../parts/icons';

export const DownloadIcon = () => (
  <Icon size={28}>
    <path d="M12 3.5v11" />
    <path d="m7.5 10.5 4.5 4.5 4.5-4.5" />
    <path d="M4.5 19.5h15" />
  </Icon>
);
