// Starting and seeking playback for the captures. WebKit needs care: right after the sound
// graph attaches, a seek can land late and the promise of play() can stay pending.
/**
 * Starts playback without waiting on it for long: right after the sound graph is attached,
 * WebKit may leave the promise of `play()` pending while the element plays on.
 */
export function startPlaying(v: HTMLMediaElement, maxMs = 1000): Promise<void> {
  return Promise.race([
    v.play().then(
      () => undefined,
      () => undefined,
    ),
    new Promise<void>((r) => setTimeout(r, maxMs)),
  ]);
}

/**
 * Lets playback run until its clock has moved on by `advance` seconds (or `maxMs` passed).
 * Attaching the sound graph to a playing element makes WebKit rebuild its audio output; a
 * seek made in that moment can be lost, and the clock stands still for a while. Captures take
 * the sound first, wait here, and only then seek to where they start.
 */
export async function runningOn(now: () => number, video: () => HTMLVideoElement | null, advance = 0.2, maxMs = 3000): Promise<void> {
  const v = video();
  if (!v) return;
  if (v.paused) await startPlaying(v);
  const t0 = performance.now();
  const p0 = now();
  await new Promise<void>((resolve) => {
    const check = (): void => {
      const p = now();
      if (p - p0 >= advance || p < p0 || performance.now() - t0 > maxMs) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
}

function seekedOr(v: HTMLVideoElement | null, maxMs: number): Promise<void> {
  return new Promise((resolve) => {
    if (!v) return resolve();
    const done = (): void => {
      clearTimeout(timer);
      v.removeEventListener('seeked', done);
      resolve();
    };
    const timer = setTimeout(done, maxMs);
    v.addEventListener('seeked', done);
  });
}

/**
 * Seeks so that the playback clock lands at `target`. With the sound graph attached, WebKit
 * lands a seek up to a second after where it was asked to (its sound path reads ahead and the
 * clock follows it); the miss is measured and the seek asked again that much earlier, a few
 * times at most. Answers where the clock stands.
 */
/** Inspection: the last landings (asked, landed). */
export const seekLog: [number, number][] = [];

export async function seekLanding(
  seek: (t: number) => Promise<void> | void,
  now: () => number,
  video: () => HTMLVideoElement | null,
  target: number,
  tries = 3,
): Promise<number> {
  let to = target;
  let landed = now();
  for (let i = 0; i < tries; i++) {
    const seeked = seekedOr(video(), 1500);
    await seek(to);
    await seeked;
    landed = now();
    seekLog.push([to, landed]);
    if (seekLog.length > 20) seekLog.shift();
    if (Math.abs(landed - target) <= 0.3) break;
    to = Math.max(0, to - (landed - target));
  }
  return landed;
}
