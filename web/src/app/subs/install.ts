// Puts subtitles into the page: the overlays, the road's item changes, the
// subtitle button, and files dropped or opened onto the playing item.
import { hooks } from '../core/hooks';
import { currentLang } from '../i18n/i18n';
import { decodeSubtitleBytes } from './decode';
import { addRoadHooks } from '../playback/install';
import { folderAccessAvailable, searchFoldersFor } from './folder-ui';
import {
  attachElement,
  autoLoad,
  setFolderSearch,
  loadSubtitleSources,
  renderSubtitles,
  resetSubtitles,
  shiftSubtitleDelay,
  startSubtitles,
  subtitleDelay,
  subtitleState,
  toggleSubtitles,
} from './player';
import { openCueSearch, toggleSubtitleMenu } from './ui';
import { owners } from '../controls/owners';
import './subs.css';

export function installSubtitles(): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v) => {
    prevWire?.(v);
    startSubtitles();
  };
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    const b = document.getElementById('subBtn');
    b?.setAttribute('aria-haspopup', 'menu');
    b?.addEventListener('click', () => toggleSubtitleMenu());
  };
  // Playlist files are decoded like subtitle files (legacy code pages included).
  hooks.decodeText ??= (bytes) => decodeSubtitleBytes(bytes, 'auto', currentLang()).text;
  const prevLoad = hooks.loadSubtitles;
  hooks.loadSubtitles = (item, subs) => {
    prevLoad?.(item, subs);
    void loadSubtitleSources(item, subs, false);
  };
  // The controls' keys and menus reach the subtitle actions here.
  Object.assign(owners, {
    subDelay: (d: number) => void shiftSubtitleDelay(d),
    subDelayValue: subtitleDelay,
    subToggle: toggleSubtitles,
    subMenu: (anchor: HTMLElement | null) => toggleSubtitleMenu(anchor),
    cueSearch: openCueSearch,
    subsLoaded: () => subtitleState().primary.length > 0,
  });
  setFolderSearch((item) => (folderAccessAvailable() ? searchFoldersFor(item) : Promise.resolve()));
  addRoadHooks({
    leaving: (_prev, next) => {
      // A restart of the same item keeps its subtitles.
      if (subtitleState().itemId !== next.id) resetSubtitles(next);
    },
    subtitles: (item) => void autoLoad(item),
    videoSwapped: (v) => {
      attachElement(v);
      renderSubtitles();
    },
    state: (s) => {
      if (s === 'empty') resetSubtitles(null);
    },
  });
}
