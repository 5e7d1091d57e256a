// After a seek the stream may be restarted at the new place, and WebKit keeps
// `seeking` set well after the picture moved: wait until the playback clock
// stands just after the target with a frame to show (or `maxMs` passed).
export function settled(now: () => number, video: () => HTMLVideoElement | null, target: number, maxMs = 4000): Promise<void> {
  const t0 = performance.now();
  return new Promise((resolve) => {
    const check = (): void => {
      const v = video();
      const p = now();
      const ok = !!v && v.readyState >= 2 && p >= target - 0.25 && p < target + 1;
      if (ok || performance.now() - t0 > maxMs) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
}
