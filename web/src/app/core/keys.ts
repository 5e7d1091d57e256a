// Storage keys of the core (every key of the page begins with "qn.").
export const K = {
  settings: 'qn.settings',
  lang: 'qn.lang',
  private: 'qn.private',
  diagAsked: 'qn.diagAsked',
  defaultAsked: 'qn.defaultAsked',
  noticeSeenKey: 'qn.noticeSeenKey',
  lastVer: 'qn.lastVer',
  updAt: 'qn.updAt',
  tipsSeen: 'qn.tips.seen',
  tipsOff: 'qn.tips.off',
  lastFolder: 'qn.lastFolder',
  favs: 'qn.favs',
  grabFav: 'qn.grab.fav',
} as const;

export const VERSION = '0.1.80';
