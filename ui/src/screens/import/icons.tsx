// The line icons of the import ways: an archive, a drive and a cloud.

import type { ComponentChildren } from 'preact';
import { Icon } from '../../parts/icons';

const WayIcon = ({ children }: { children: ComponentChildren }) => <Icon size={26}>{children}</Icon>;

export const ZipIcon = () => (
  <WayIcon>
    <path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8l-5-5Z" />
    <path d="M14 3v5h5" />
    <path d="M10 5h1M10 8h1M10 11h1M10 14h1" />
    <rect x="9" y="16" width="3" height="3" rx=".6" />
  </WayIcon>
);

export const DiskIcon = () => (
  <WayIcon>
    <rect x="3" y="13" width="18" height="7" rx="2" />
    <path d="M5 13 7.2 5.6A1.5 1.5 0 0 1 8.6 4.5h6.8a1.5 1.5 0 0 1 1.4 1.1L19 13" />
    <path d="M7 16.5h.01M17 16.5h-4" />
  </WayIcon>
);

export const CloudIcon = () => (
  <WayIcon>
    <path d="M7 18.5h10.5a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.6 9.2 4.7 4.7 0 0 0 7 18.5Z" />
  </WayIcon>
);
