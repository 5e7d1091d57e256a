// The item fingerprint (<fp> of the per-item storage keys).
import { hashKey, type PlayItem } from '../play/item';

/**
 * "g:" and the downloader's canonical page link for downloader items; "c" and
 * the hash of the content address for shared phone files; else the hash of
 * name and size.
 */
export function itemFingerprint(
  item: Pick<PlayItem, 'grab' | 'uri' | 'local' | 'name' | 'size'>,
  canonical: (link: string) => string = (l) => l,
): string {
  if (item.grab) return `g:${canonical(item.grab)}`;
  if (item.uri) return `c${hashKey(item.uri, 0)}`;
  return hashKey(item.name, item.size > 0 ? item.size : 0);
}
