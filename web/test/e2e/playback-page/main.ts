// Test page of the playback road: the real road and view over the real
// bridge client; the tests drive it through `__pb`.
import { initPlayback } from '../../../src/app/playback/index';
import { newItemId, type PlayItem } from '../../../src/app/play/item';
import { store } from '../../../src/app/core/store';

const w = window as unknown as Record<string, unknown>;
const diag: Record<string, unknown>[] = [];
w.__diag = diag;
w.__graph = false;
w.__recent = [];
const road = initPlayback({
  quiet: true,
  supportAddress: 'help@example.test',
  hooks: {
    diag: (e) => diag.push(e),
    graphAttached: () => w.__graph === true,
    recordRecent: (it) => (w.__recent as string[]).push(it.name),
  },
});

function item(o: Partial<PlayItem> & { kind: PlayItem['kind']; name: string }): PlayItem {
  return { id: newItemId(), size: 0, ...o };
}

w.__pb = {
  road,
  store: store(),
  /** Sets the playlist and plays entry `index`. */
  playList(list: PlayItem[], index = 0) {
    road.setPlaylist(list, -1);
    return road.play(index);
  },
  path: (path: string) => item({ kind: 'path', path, name: path.split('/').pop() ?? path }),
  link: (url: string) => item({ kind: 'url', url, name: url.split('/').pop() ?? url }),
  grab: (page: string, name: string) => item({ kind: 'url', grab: page, name }),
  file: (name: string, bytes: Uint8Array | string, type = '') => {
    const f = new File([bytes as BlobPart], name, { type });
    return item({ kind: 'file', file: f, name, size: f.size });
  },
  async fetchFile(url: string, name: string) {
    const b = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const f = new File([b], name);
    return item({ kind: 'file', file: f, name, size: f.size });
  },
  snap: () => road.snapshot(),
  log: () => road.log.slice(),
  card: () => {
    const c = document.getElementById('errCard');
    return c ? { kind: c.dataset.kind, title: c.querySelector('h2')?.textContent, msg: c.querySelector('#errMsg')?.textContent, action: c.querySelector('#errAction')?.textContent } : null;
  },
};
document.documentElement.dataset.ready = '1';
