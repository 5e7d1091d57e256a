// Where the web build offers the desktop program: the download host's "latest.json"
// names the installer; until it is known (or when it is not https) no link shows.

/** The installer's address in a "latest.json" answer: the Linux build's, else the Windows one's; https only. */
export function desktopInstallerUrl(answer: unknown): string | null {
  const o = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  for (const k of ['linux', 'windows']) {
    const e = o[k] && typeof o[k] === 'object' ? (o[k] as Record<string, unknown>) : null;
    const url = e && typeof e.url === 'string' ? e.url : '';
    if (/^https:\/\/[^\s"'<>\\]+$/.test(url) && url.length <= 2000) return url;
  }
  return null;
}

let link: string | null = null;
const listeners = new Set<() => void>();

export function desktopLink(): string | null {
  return link;
}

export function setDesktopLink(url: string | null): void {
  link = url;
  for (const fn of listeners) fn();
}

export function onDesktopLink(fn: () => void): void {
  listeners.add(fn);
}
