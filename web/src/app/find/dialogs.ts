// The three places where the user hands the player a link: "Open a media link",
// "Find videos" (media links on a web page or in the clipboard, media servers of the
// home network) and "Save a video from a link" (plain downloads, or downloader jobs
// for pages that are no direct file).
import '../grab/grab.css';
import { native, errorText, type ScanHit } from '../bridge/native';
import { COMMANDS, type CommandDecl } from '../bridge/commands';
import { S } from '../core/app';
import { isLink, linkVerdict, mixedContentBlocked, nameFromUrl, safeFileName, type Verdict } from '../core/links';
import { isDesktop, isPhone, isWeb } from '../core/platform';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import { openLink } from '../start/open';
import { addItems } from '../play/playlist';
import { newItemId } from '../play/item';
import { openGrab } from '../grab/dialog';
import { saveBlob } from '../start/save';
import { downloadErrorText, grabErrorText } from '../grab/errors';
import { formatBytes } from '../grab/logic';
import { h, pasteText } from '../grab/dom';
import { GK, addDownloadHistory, downloadHistory } from '../grab/shared';
import { addressProblem, findLinks, foundName, kindOfPath, withScheme, type FoundLink } from './logic';

/** A native command the page declares but the program does not carry yet. */
const pending = (name: keyof typeof COMMANDS): boolean => (COMMANDS[name] as CommandDecl).pending === true;

const mixed = (text: string): boolean => mixedContentBlocked(text, location.protocol, isWeb());
const mixedText = (): string => (isPhone() ? t('x.mixedApp') : t('x.mixed'));

function platformMessage(host: string, forSaving = false): string {
  if (isPhone()) return t('x.platformApp', { host });
  return forSaving ? t('x.platformSave', { host }) : t('x.platformWeb', { host });
}

function modal(id: string, titleKey: string): { d: HTMLDialogElement; body: HTMLElement } {
  const d = h('dialog', { id, class: 'gx-dialog gx-small', 'aria-labelledby': id + 'Title' });
  const close = h('button', { type: 'button', class: 'gx-close', 'aria-label': t('quick.close'), onclick: () => d.close() }, '✕');
  const body = h('div', { class: 'gx-body' });
  d.append(h('header', { class: 'gx-head' }, h('h2', { id: id + 'Title' }, t(titleKey)), close), body);
  document.body.append(d);
  return { d, body };
}

// ---- open a media link -----------------------------------------------------------

let urlDlg: { d: HTMLDialogElement; input: HTMLInputElement; msg: HTMLElement } | null = null;

export function openLinkDialog(): void {
  if (!urlDlg) {
    const { d, body } = modal('dlgUrl', 'url.title');
    const input = h('input', {
      id: 'urlInput',
      type: 'text',
      inputmode: 'url',
      spellcheck: 'false',
      autocomplete: 'off',
      placeholder: 'https://…/video.mp4',
      'aria-label': t('url.title'),
    });
    const msg = h('p', { class: 'gx-msg', id: 'urlMsg', role: 'alert' });
    const play = h('button', { type: 'submit', class: 'primary', id: 'urlPlay' }, '▶ ' + t('x.play'));
    const form = h(
      'form',
      { class: 'gx-stack' },
      h('p', { class: 'gx-hint' }, t('url.hint')),
      input,
      msg,
      h('div', { class: 'dlg-actions' }, h('button', { type: 'button', onclick: () => cancelUrl() }, t('dl.cancel')), play),
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      submitUrl();
    });
    body.append(form);
    d.addEventListener('close', () => {
      if (d.returnValue !== 'play') {
        input.value = '';
        msg.textContent = '';
      }
    });
    urlDlg = { d, input, msg };
  }
  urlDlg.d.returnValue = '';
  if (!urlDlg.d.open) urlDlg.d.showModal();
  urlDlg.input.focus();
}

function cancelUrl(): void {
  urlDlg?.d.close('cancel');
}

function submitUrl(): void {
  if (!urlDlg) return;
  const { d, input, msg } = urlDlg;
  const text = withScheme(input.value);
  input.value = text;
  let problem = '';
  const v = linkVerdict(text);
  if (!isLink(text)) problem = t('dl.err.invalid');
  else if (mixed(text)) problem = mixedText();
  else if (v.reason === 'drm') problem = t('x.drm', { host: v.host });
  else if (v.reason === 'platform' && !isDesktop()) problem = platformMessage(v.host);
  msg.textContent = problem;
  if (problem) {
    input.focus();
    return;
  }
  d.close('play');
  input.value = '';
  openLink(text);
}

// ---- find videos -------------------------------------------------------------------

interface BrowseLevel {
  name: string;
  control: string;
  id: string;
}

let findDlg: Record<string, HTMLElement> | null = null;
let findReq = 0;
let browsePath: BrowseLevel[] = [];

export function openFind(): void {
  if (!findDlg) {
    const { d, body } = modal('dlgFind', 'find.title');
    const input = h('input', {
      id: 'findUrl',
      type: 'text',
      inputmode: 'url',
      spellcheck: 'false',
      autocomplete: 'off',
      placeholder: t('find.ph'),
      'aria-label': t('find.ph'),
    });
    const scan = h('button', { type: 'submit', class: 'primary', id: 'findScan' }, '🔍 ' + t('find.scan'));
    const clip = h('button', { type: 'button', id: 'findClip', onclick: () => void scanClipboard() }, '📋 ' + t('find.clip'));
    const form = h('form', { class: 'gx-form' }, h('div', { class: 'gx-q' }, input), scan, clip);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      void scanPage();
    });
    const net = h('button', { type: 'button', id: 'findNet', onclick: () => void discover() }, '📡 ' + t('find.net'));
    const netNote = h('small', { class: 'gx-hint', id: 'findNetNote' });
    const netRow = h('div', { class: 'gx-netrow' }, net, netNote);
    const status = h('p', { class: 'gx-status', id: 'findStatus', role: 'status' });
    const path = h('div', { class: 'gx-path', id: 'findPath' });
    const list = h('ol', { class: 'gx-list', id: 'findList' });
    body.append(
      h('p', { class: 'gx-hint', id: 'findHint' }, isPhone() ? t('find.hintApp') : t('find.hint')),
      h('p', { class: 'gx-policy', id: 'findPolicy' }, isPhone() ? t('find.policyApp') : t('find.policy')),
      form,
    );
    if (!isPhone()) body.append(netRow);
    body.append(status, path, list);
    findDlg = { d, input, net, netNote, status, path, list };
  }
  const f = findDlg;
  findReq++;
  f.status!.textContent = '';
  f.list!.replaceChildren();
  browsePath = [];
  f.path!.replaceChildren();
  const netReady = isDesktop() && !pending('dlna_discover');
  f.netNote!.textContent = netReady ? t('find.netNote') : isDesktop() ? t('find.netLater') : t('find.netWeb');
  (f.net as HTMLButtonElement).disabled = !netReady;
  const d = f.d as HTMLDialogElement;
  if (!d.open) d.showModal();
  f.input!.focus();
}

function closeFind(): void {
  (findDlg?.d as HTMLDialogElement | undefined)?.close();
}

function refusal(text: string, v: Verdict): string {
  if (!isLink(text)) return t('dl.err.invalid');
  if (mixed(text)) return mixedText();
  if (v.reason === 'drm') return t('x.drm', { host: v.host });
  return '';
}

async function scanPage(): Promise<void> {
  const f = findDlg!;
  const text = withScheme((f.input as HTMLInputElement).value);
  const v = linkVerdict(text);
  const problem = refusal(text, v);
  if (problem) {
    f.status!.textContent = problem;
    return;
  }
  if (v.reason === 'platform') {
    if (isDesktop()) {
      closeFind();
      openGrab(text);
    } else f.status!.textContent = platformMessage(v.host);
    return;
  }
  f.status!.textContent = t('find.scanning');
  f.list!.replaceChildren();
  const req = ++findReq;
  try {
    let rows: FoundLink[];
    if (isDesktop() && !pending('scan_page')) {
      rows = (await native.scan_page(text)).flatMap((x: ScanHit) => {
        const kind = x.kind === 'audio' || x.kind === 'stream' || x.kind === 'video' ? x.kind : kindOfPath(safePath(x.url));
        return kind ? [{ url: x.url, kind, name: nameOf(x.url) }] : [];
      });
    } else rows = await scanInBrowser(text);
    if (req !== findReq) return;
    showFound(rows);
  } catch (e) {
    if (req !== findReq) return;
    f.status!.textContent = isDesktop() && !pending('scan_page') ? errorText(e) : isPhone() ? t('find.webFailApp') : t('find.webFail');
  }
}

function safePath(url: string): string {
  try {
    return new URL(url).pathname;
  } catch {
    return '';
  }
}

function nameOf(url: string): string {
  try {
    return foundName(new URL(url));
  } catch {
    return url;
  }
}

async function scanInBrowser(url: string): Promise<FoundLink[]> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 10_000);
  try {
    const r = await fetch(url, { credentials: 'omit', referrerPolicy: 'no-referrer', signal: ctl.signal });
    const type = (r.headers.get('content-type') ?? '').toLowerCase();
    if (type.startsWith('video/') || type.startsWith('audio/') || type.includes('mpegurl')) {
      return [{ url, name: nameFromUrl(url), kind: type.includes('mpegurl') ? 'stream' : type.startsWith('audio/') ? 'audio' : 'video' }];
    }
    const body = await r.text();
    return findLinks(body.slice(0, 4_000_000), r.url || url);
  } finally {
    clearTimeout(timer);
  }
}

async function scanClipboard(): Promise<void> {
  const f = findDlg!;
  let text = pasteText();
  if (text === null) {
    try {
      text = await navigator.clipboard.readText();
    } catch {
      f.status!.textContent = t('find.clipBlocked');
      return;
    }
  }
  findReq++;
  showFound(findLinks(text, location.href));
}

function showFound(rows: FoundLink[]): void {
  const f = findDlg!;
  f.status!.textContent = rows.length ? t('grab.count', { n: rows.length }) : t('find.none');
  f.list!.replaceChildren(
    ...rows.map((r) => {
      const actions = h(
        'div',
        { class: 'gx-actions' },
        h('button', { type: 'button', class: 'primary', onclick: () => (closeFind(), openLink(r.url)) }, '▶ ' + t('x.play')),
      );
      if (!isPhone() && !(r.kind === 'stream' && isWeb()))
        actions.append(h('button', { type: 'button', onclick: () => (closeFind(), openSaveFromLink(r.url)) }, '⬇ ' + t('g.save')));
      return h(
        'li',
        { class: 'gx-row gx-found' },
        h('span', { class: `gx-kind gx-kind-${r.kind}` }, t('find.k.' + r.kind)),
        h('div', { class: 'gx-info' }, h('div', { class: 'gx-title', title: r.url }, r.name)),
        actions,
      );
    }),
  );
}

interface DlnaServer {
  name: string;
  control: string;
}
interface DlnaEntry {
  container: boolean;
  title: string;
  id: string;
  url: string | null;
  mime: string;
  size: number | null;
}

async function discover(): Promise<void> {
  const f = findDlg!;
  const req = ++findReq;
  f.status!.textContent = t('find.netSearching');
  f.list!.replaceChildren();
  browsePath = [];
  f.path!.replaceChildren();
  try {
    const raw = await native.dlna_discover();
    if (req !== findReq) return;
    const servers: DlnaServer[] = raw.flatMap((x) => (x.control ? [{ name: x.name || x.control, control: x.control }] : []));
    f.status!.textContent = servers.length ? t('find.servers', { n: servers.length }) : t('find.noServers');
    f.list!.replaceChildren(
      ...servers.map((s) =>
        h(
          'li',
          { class: 'gx-row gx-found' },
          h('span', { class: 'gx-kind gx-kind-dlna' }, 'DLNA'),
          h('div', { class: 'gx-info' }, h('div', { class: 'gx-title' }, s.name)),
          h(
            'div',
            { class: 'gx-actions' },
            h(
              'button',
              {
                type: 'button',
                class: 'primary',
                onclick: () => ((browsePath = [{ name: s.name, control: s.control, id: '0' }]), void browse()),
              },
              t('g.open'),
            ),
          ),
        ),
      ),
    );
  } catch (e) {
    if (req === findReq) f.status!.textContent = errorText(e);
  }
}

async function browse(): Promise<void> {
  const f = findDlg!;
  const req = ++findReq;
  f.path!.replaceChildren(
    ...browsePath.map((lvl, i) =>
      h(
        'button',
        { type: 'button', class: 'gx-crumb', onclick: () => ((browsePath = browsePath.slice(0, i + 1)), void browse()) },
        lvl.name,
      ),
    ),
  );
  f.status!.textContent = t('find.scanning');
  f.list!.replaceChildren();
  const last = browsePath[browsePath.length - 1]!;
  try {
    const raw = await native.dlna_browse(last.control, last.id);
    if (req !== findReq) return;
    const entries: DlnaEntry[] = raw.map((x) => ({
      container: x.container,
      title: x.title,
      id: x.id,
      url: x.url !== null && isLink(x.url) ? x.url : null,
      mime: x.mime ?? '',
      size: x.size,
    }));
    f.status!.textContent = entries.length ? '' : t('find.none');
    f.list!.replaceChildren(...entries.map((e) => dlnaRow(e, last.control)));
  } catch (e) {
    if (req === findReq) f.status!.textContent = errorText(e);
  }
}

function dlnaRow(e: DlnaEntry, control: string): HTMLLIElement {
  if (e.container) {
    return h(
      'li',
      { class: 'gx-row gx-found' },
      h('span', { class: 'gx-kind' }, '📁'),
      h('div', { class: 'gx-info' }, h('div', { class: 'gx-title' }, e.title)),
      h(
        'div',
        { class: 'gx-actions' },
        h('button', { type: 'button', onclick: () => (browsePath.push({ name: e.title, control, id: e.id }), void browse()) }, t('g.open')),
      ),
    );
  }
  const audio = e.mime.startsWith('audio');
  const sub = e.mime.split('/')[1] || 'media';
  const actions = h('div', { class: 'gx-actions' });
  if (e.url) {
    const url = e.url;
    actions.append(
      h(
        'button',
        {
          type: 'button',
          class: 'primary',
          onclick: () => {
            closeFind();
            addItems([{ id: newItemId(), kind: 'url', name: e.title, size: e.size ?? 0, url }], true);
          },
        },
        '▶ ' + t('x.play'),
      ),
    );
    if (!isPhone())
      actions.append(
        h('button', { type: 'button', onclick: () => (closeFind(), openSaveFromLink(url, safeFileName(e.title))) }, '⬇ ' + t('g.save')),
      );
  }
  return h(
    'li',
    { class: 'gx-row gx-found' },
    h('span', { class: `gx-kind gx-kind-${audio ? 'audio' : 'video'}` }, sub),
    h(
      'div',
      { class: 'gx-info' },
      h('div', { class: 'gx-title' }, e.title),
      e.size !== null ? h('div', { class: 'gx-meta' }, formatBytes(e.size)) : null,
    ),
    actions,
  );
}

// ---- save a video from a link --------------------------------------------------------

interface SaveDialog {
  d: HTMLDialogElement;
  url: HTMLInputElement;
  name: HTMLInputElement;
  rights: HTMLInputElement;
  go: HTMLButtonElement;
  msg: HTMLElement;
  bar: HTMLProgressElement;
  progress: HTMLElement;
  progText: HTMLElement;
  hist: HTMLElement;
}

let dl: SaveDialog | null = null;
let attempt = 0;
let current: { id: string; ytdl: boolean } | null = null;
let rightsFor = '';
let nameEdited = false;
let webAbort: AbortController | null = null;

const check = (s: string): string =>
  addressProblem(s, { desktop: isDesktop(), web: isWeb(), phone: isPhone(), pageProtocol: location.protocol }, t);

export function openSaveFromLink(url: string | null = null, name: string | null = null): void {
  if (isPhone()) return;
  if (!dl) {
    const { d, body } = modal('dlgDl', 'dl.title');
    const urlIn = h('input', {
      id: 'dlUrl',
      type: 'text',
      inputmode: 'url',
      spellcheck: 'false',
      autocomplete: 'off',
      placeholder: 'https://…/video.mp4',
    });
    const nameIn = h('input', { id: 'dlName', type: 'text', maxlength: 180, autocomplete: 'off' });
    const rights = h('input', { id: 'dlRights', type: 'checkbox' });
    const go = h('button', { type: 'submit', class: 'primary', id: 'dlGo' }, '⬇ ' + t('dl.go'));
    const msg = h('p', { class: 'gx-msg', id: 'dlMsg', role: 'alert' });
    const bar = h('progress', { class: 'gx-bar', id: 'dlBar' });
    const progText = h('small', { id: 'dlProgText' });
    const progress = h('div', { class: 'gx-progress', hidden: true }, bar, progText);
    const hist = h('ol', { class: 'gx-hist', id: 'dlHist' });
    const form = h(
      'form',
      { class: 'gx-stack' },
      h('p', { class: 'gx-hint' }, t('dl.hint')),
      h('label', { class: 'gx-field gx-wide' }, h('span', {}, t('dl.url')), urlIn),
      h('label', { class: 'gx-field gx-wide' }, h('span', {}, t('dl.name')), nameIn),
      h('label', { class: 'gx-check gx-rights', for: 'dlRights' }, rights, h('span', {}, t('dl.rights'))),
      msg,
      progress,
      h('div', { class: 'dlg-actions' }, h('button', { type: 'button', id: 'dlCancel', onclick: () => cancelSave() }, t('dl.cancel')), go),
      h(
        'details',
        { class: 'gx-options' },
        h('summary', {}, t('dl.history')),
        hist,
        h('button', { type: 'button', class: 'gx-link', onclick: () => (store().remove(GK.dlhist), drawHistory()) }, t('dl.clear')),
      ),
    );
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      void startSave();
    });
    urlIn.addEventListener('input', () => addressEdited());
    nameIn.addEventListener('input', () => (nameEdited = true));
    rights.addEventListener('change', () => {
      if (rights.checked) rightsFor = urlIn.value.trim();
    });
    d.addEventListener('close', () => {
      webAbort?.abort();
      webAbort = null;
    });
    body.append(form);
    dl = { d, url: urlIn, name: nameIn, rights, go, msg, bar, progress, progText, hist };
  }
  const s = dl;
  s.msg.textContent = '';
  s.rights.checked = isDesktop() && S().rightsRemember;
  nameEdited = false;
  s.progress.hidden = true;
  drawHistory();
  if (url !== null) {
    s.url.value = url;
    addressEdited();
  }
  if (name !== null) {
    s.name.value = name;
    nameEdited = true;
  }
  if (!s.d.open) s.d.showModal();
  (url ? s.name : s.url).focus();
}

function addressEdited(): void {
  const s = dl!;
  const text = s.url.value.trim();
  const problem = check(text);
  s.go.disabled = !!problem;
  if (!nameEdited) s.name.value = text ? nameFromUrl(text) : '';
  if (text !== rightsFor && !(isDesktop() && S().rightsRemember)) s.rights.checked = false;
  s.progress.hidden = true;
  s.msg.textContent = problem;
}

function drawHistory(): void {
  const s = dl!;
  s.hist.replaceChildren(
    ...downloadHistory().map((e) =>
      h('li', { class: e.ok ? 'ok' : 'bad' }, `${e.ok ? '✓' : '✕'} ${e.name} · ${new Date(e.at).toLocaleString(currentLang())}`),
    ),
  );
}

function showProgress(done: number, total: number): void {
  const s = dl!;
  s.progress.hidden = false;
  if (total > 0) {
    s.bar.max = total;
    s.bar.value = done;
  } else s.bar.removeAttribute('value');
  s.progText.textContent = t('dl.of', { done: formatBytes(done), total: total > 0 ? formatBytes(total) : '?' });
}

async function startSave(): Promise<void> {
  const s = dl!;
  const url = s.url.value.trim();
  const name = safeFileName(s.name.value.trim() || nameFromUrl(url));
  if (!url) {
    s.msg.textContent = t('dl.err.invalid');
    return;
  }
  const problem = check(url);
  if (problem) {
    s.msg.textContent = problem;
    return;
  }
  if (isWeb() && webAbort) return;
  if (!s.rights.checked) {
    s.msg.textContent = t('dl.tick');
    s.rights.focus();
    return;
  }
  const my = ++attempt;
  s.go.disabled = true;
  s.msg.textContent = '';
  showProgress(0, 0);
  const v = linkVerdict(url);
  try {
    if (isDesktop()) {
      const ytdl = !v.ok;
      try {
        const id = ytdl ? await native.ytdl_start(url, 'best', {}, true) : await native.download_start(url, name);
        if (my !== attempt) {
          void (ytdl ? native.ytdl_cancel(id) : native.download_cancel(id)).catch(() => {});
          return;
        }
        current = { id, ytdl };
      } catch (e) {
        if (my !== attempt) return;
        const err = errorText(e);
        s.msg.textContent = ytdl ? grabErrorText(err, t, url) : downloadErrorText(err, t);
      }
      return;
    }
    await webDownload(url, name, my);
  } finally {
    if (my === attempt) s.go.disabled = isWeb() ? !!check(s.url.value) : false;
  }
}

async function webDownload(url: string, name: string, my: number): Promise<void> {
  const s = dl!;
  const ctl = new AbortController();
  webAbort = ctl;
  try {
    const r = await fetch(url, { credentials: 'omit', referrerPolicy: 'no-referrer', signal: ctl.signal });
    if (!r.ok || !r.body) throw 'HTTP ' + r.status;
    if (r.redirected && r.url) {
      const again = check(r.url);
      if (again) {
        ctl.abort();
        s.msg.textContent = again;
        return;
      }
    }
    const total = Number(r.headers.get('content-length')) || 0;
    const picker = (globalThis as { showSaveFilePicker?: (o: { suggestedName: string }) => Promise<FileSystemFileHandle> })
      .showSaveFilePicker;
    let writable: FileSystemWritableFileStream | null = null;
    if (picker) {
      try {
        writable = await (await picker({ suggestedName: name })).createWritable();
      } catch {
        ctl.abort();
        return;
      }
    }
    const reader = r.body.getReader();
    const parts: Uint8Array[] = [];
    let done = 0;
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      done += value.byteLength;
      if (writable) await writable.write(value);
      else parts.push(value);
      if (my === attempt) showProgress(done, total);
    }
    if (writable) await writable.close();
    else await saveBlob(new Blob(parts as BlobPart[]), name);
    s.msg.textContent = t('dl.complete');
    addDownloadHistory({ name, url: new URL(url).origin, at: Date.now(), ok: true });
    drawHistory();
  } catch (e) {
    if (ctl.signal.aborted) return;
    const msg = errorText(e);
    s.msg.textContent = e instanceof TypeError ? t('dl.noBrowser') : t('dl.err.failed', { msg: msg.slice(0, 200) });
    addDownloadHistory({ name, url: '', at: Date.now(), ok: false });
    drawHistory();
  } finally {
    if (webAbort === ctl) webAbort = null;
  }
}

function cancelSave(): void {
  attempt++;
  if (dl) dl.go.disabled = false;
  webAbort?.abort();
  webAbort = null;
  if (current) {
    const c = current;
    void (c.ytdl ? native.ytdl_cancel(c.id) : native.download_cancel(c.id)).catch(() => {});
  }
  current = null;
  dl?.d.close();
}

/** A "download-progress" event; answers whether it was the save dialog's job. */
export function linkProgress(p: {
  id: string;
  done: number;
  total: number;
  state: string;
  error: string | null;
  path: string | null;
}): boolean {
  if (!current || p.id !== current.id) return false;
  const s = dl!;
  if (p.state === 'running' || p.state === 'processing') {
    showProgress(p.done, p.total);
    return true;
  }
  const ytdl = current.ytdl;
  current = null;
  if (p.state === 'done') {
    showProgress(p.total || p.done, p.total || p.done);
    s.msg.textContent = t('dl.complete');
    addDownloadHistory({ name: (p.path ?? '').split(/[\\/]/).pop() || s.name.value, url: '', at: Date.now(), ok: true });
  } else if (p.state === 'error') {
    const err = p.error ?? 'error';
    s.msg.textContent = ytdl ? grabErrorText(err, t) : downloadErrorText(err, t);
    addDownloadHistory({ name: s.name.value, url: '', at: Date.now(), ok: false });
  }
  drawHistory();
  return true;
}

export function linkSnapshot(): Record<string, unknown> {
  return {
    url: dl?.url.value ?? null,
    msg: dl?.msg.textContent ?? null,
    current,
    find: findDlg
      ? { status: findDlg.status!.textContent, rows: [...findDlg.list!.querySelectorAll('.gx-title')].map((x) => x.textContent) }
      : null,
    urlMsg: urlDlg?.msg.textContent ?? null,
  };
}
