// Starts a clip with sound from script, with no user gesture, and reports how play() ended.
function wav(seconds, rate) {
  const n = seconds * rate;
  const buf = new ArrayBuffer(44 + n * 2);
  const v = new DataView(buf);
  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + n * 2, true);
  text(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, n * 2, true);
  for (let i = 0; i < n; i++) v.setInt16(44 + i * 2, Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
  return new Blob([buf], { type: 'audio/wav' });
}

const audio = new Audio(URL.createObjectURL(wav(3, 8000)));
audio.loop = true;
audio.play().then(
  () => window.__OVS__.invoke('report', { phase: 'autoplay', data: { play: 'started', muted: audio.muted }, done: true }),
  (e) => window.__OVS__.invoke('report', { phase: 'autoplay', data: { play: String(e && e.name), muted: audio.muted }, done: true }),
);
