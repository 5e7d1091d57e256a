import identity from '../../../../data/identity.json';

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

// The version is kept once for the whole program, in data/identity.json.
export const VERSION: string = identity.version;
