// Pieces loaded only when a feature needs them, each its own chunk.
export const lazy = {
  hls: () => import('hls.js'),
  gif: () => import('../gif/encoder'),
  /** The timer worker: ticks that keep running in a hidden tab. */
  tickWorker: (): Worker => new Worker(new URL('../tick.worker.ts', import.meta.url), { type: 'module', name: 'tick' }),
};
