// Timer worker: steady ticks for the broadcast mixer, kept running in a hidden tab.
// A message {fps} starts ticks (the number 0) every round(1000 / min(60, fps)) ms;
// every message clears the previous timer, and an fps that is missing, not a
// number or not above 0 stops them.
import { tickInterval } from './core/tick';

let timer: ReturnType<typeof setInterval> | null = null;

self.onmessage = (ev: MessageEvent<{ fps?: unknown } | null>) => {
  if (timer !== null) clearInterval(timer);
  timer = null;
  const ms = tickInterval(ev.data?.fps);
  if (ms !== null) timer = setInterval(() => (self as unknown as Worker).postMessage(0), ms);
};
