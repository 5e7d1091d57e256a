// The on-screen message: a short line over the video for 1.1 seconds.
let timer: ReturnType<typeof setTimeout> | null = null;
let remoteSink: ((text: string) => void) | null = null;

export function setOsdRemoteSink(fn: ((text: string) => void) | null): void {
  remoteSink = fn;
}

export function osd(text: string): void {
  const el = document.getElementById('osd');
  if (el) {
    el.textContent = text;
    el.hidden = false;
    el.classList.add('show');
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      el.classList.remove('show');
      el.hidden = true;
      timer = null;
    }, 1100);
  }
  try {
    remoteSink?.(text);
  } catch {
    /* remote gone */
  }
}
