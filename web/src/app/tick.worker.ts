// Timer worker: posts a tick every `ms` milliseconds after "start", until "stop".
let timer: ReturnType<typeof setInterval> | null = null;

self.onmessage = (ev: MessageEvent<{ cmd: 'start' | 'stop'; ms?: number }>) => {
  if (timer !== null) clearInterval(timer);
  timer = null;
  if (ev.data?.cmd === 'start') {
    const ms = Math.max(4, Number(ev.data.ms) || 1000);
    timer = setInterval(() => (self as unknown as Worker).postMessage(performance.now()), ms);
  }
};
