// Constants of this build: service addresses and the maker's details.
export const CONFIG = {
  /** The cloud service's API base (notices, statistics, subtitles, rooms, remote). */
  apiBase: 'https://api.orvellascope.app',
  /** Its WebSocket relay. */
  wsBase: 'wss://api.orvellascope.app/ws',
  /** Where the desktop program's installers and "latest.json" are published. */
  downloadHost: 'https://dl.orvellascope.app',
  /** The public web site. */
  siteOrigin: 'https://orvellascope.app',
  downloadAnchor: '/#download',
  /** The maker's support address ("Report a problem", the desktop program's mail links). */
  supportMail: 'support@orvellascope.app',
  business: {
    en: 'Orvellascope · ad-free media player',
    ko: 'Orvellascope · 광고 없는 미디어 플레이어',
  },
} as const;
