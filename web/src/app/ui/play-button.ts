// The Play button follows the element: the pause sign while it plays, the
// play sign (and the "Play" title) while it is paused, ended or refused.
import { t } from '../i18n/i18n';

const PLAY = 'M8 5v14l11-7z';
const PAUSE = 'M6 5h4v14H6zm8 0h4v14h-4z';

function paint(v: HTMLVideoElement | null): void {
  const btn = document.getElementById('playBtn');
  if (!btn) return;
  const playing = !!v && !v.paused && !v.ended;
  btn.dataset.state = playing ? 'playing' : 'paused';
  const label = t(playing ? 'ctl.pause' : 'ctl.play');
  btn.title = label;
  btn.setAttribute('aria-label', label);
  btn.querySelector('path')?.setAttribute('d', playing ? PAUSE : PLAY);
}

let wired = false;

/** Media events do not bubble: they are caught on the way down, so a replaced element is followed too. */
export function wirePlayButton(): void {
  if (wired) return;
  wired = true;
  for (const ev of ['play', 'playing', 'pause', 'ended', 'emptied']) {
    document.addEventListener(
      ev,
      (e) => {
        if (e.target instanceof HTMLVideoElement && e.target.id === 'video') paint(e.target);
      },
      true,
    );
  }
  paint(document.getElementById('video') as HTMLVideoElement | null);
}
