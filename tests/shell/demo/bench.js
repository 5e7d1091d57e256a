// Start-up and round-trip benchmark page: the same file runs in the shell (asset scheme,
// __OVS__) and in a bare WebKitGTK window (file://, a script message handler).
(async () => {
  const signal = (data) =>
    window.__OVS__
      ? window.__OVS__.invoke('report', { phase: 'painted', data })
      : window.webkit.messageHandlers.bench.postMessage(JSON.stringify(data));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  if (!location.search.includes('rt')) {
    signal({ paint: performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]) });
    return;
  }
  // performance.now() is coarse in WebKit (about 1 ms here): time batches and keep the
  // per-call mean of each; fifty calls a batch resolve 20 µs.
  const BATCHES = 200, PER = 50, POST_PER = 100;
  const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  // The shell's command call, or (in the bare window) WebKit's own message with reply.
  const call = window.__OVS__
    ? () => window.__OVS__.invoke('ping')
    : () => window.webkit.messageHandlers.echo.postMessage(1);
  const invoke = [];
  for (let b = 0; b < BATCHES; b++) {
    const t = performance.now();
    for (let i = 0; i < PER; i++) await call();
    invoke.push((performance.now() - t) / PER);
  }
  let seq = 0;
  const post = [];
  for (let b = 0; b < BATCHES; b++) {
    const t = performance.now();
    for (let i = 0; i < POST_PER; i++) {
      const n = ++seq;
      await new Promise((res) => {
        const h = (e) => { if (e.data === n) { window.removeEventListener('message', h); res(); } };
        window.addEventListener('message', h);
        window.postMessage(n, '*');
      });
    }
    post.push((performance.now() - t) / POST_PER);
  }
  signal({
    invoke: { p50: pct(invoke, 0.5), p99: pct(invoke, 0.99) },
    post: { p50: pct(post, 0.5), p99: pct(post, 0.99) },
  });
})();
