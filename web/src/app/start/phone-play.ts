// Phone app (Android): tells the background-play plugin what plays, and
// follows its actions.
import { backgroundPlay } from '../bridge/phone';
import { currentItem, goNext } from '../play/playlist';

const PAUSE_STOP_MS = 600000;

export function wirePhonePlay(video: HTMLVideoElement): void {
  const plugin = backgroundPlay();
  if (!plugin) return;
  let last = '';
  let stopTimer: ReturnType<typeof setTimeout> | null = null;
  const stop = (): void => {
    last = '';
    plugin.stop().catch(() => {});
  };
  const tell = (): void => {
    const it = currentItem();
    if (!it) return;
    const playing = !video.paused;
    const key = JSON.stringify([it.name, playing]);
    if (stopTimer) clearTimeout(stopTimer);
    stopTimer = playing ? null : setTimeout(stop, PAUSE_STOP_MS);
    if (key === last) return;
    last = key;
    plugin.start({ title: it.name, playing }).catch(() => {});
  };
  video.addEventListener('play', tell);
  video.addEventListener('pause', tell);
  video.addEventListener('emptied', () => {
    if (!currentItem()) stop();
  });
  try {
    void plugin.addListener('action', (ev) => {
      const a = ev?.action;
      if (a === 'pause') video.pause();
      else if (a === 'play') void video.play().catch(() => {});
      else if (a === 'next' || a === 'prev' || a === 'previous') {
        goNext(a === 'next' ? 1 : -1);
      } else if (a === 'stop') {
        video.pause();
        stop();
      }
    });
  } catch {
    /* no listener support */
  }
}
