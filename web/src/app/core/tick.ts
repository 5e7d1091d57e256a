// The timer worker's rule, kept apart so it can be tested without a worker.

/** The tick interval for a frame rate (at most 60 a second), or null to stop. */
export function tickInterval(fps: unknown): number | null {
  if (typeof fps !== 'number' || Number.isNaN(fps) || fps <= 0) return null;
  return Math.round(1000 / Math.min(60, fps));
}
