// The tools menu and the small menus of the control bar: speed, audio,
// aspect and the sleep timer. All of them are shown in the one popup menu.
import { S, setSettings } from '../core/app';
import { isDesktop, isPhone } from '../core/platform';
import { isPrivate, togglePrivateSession } from '../start/private';
import { native, errorText } from '../bridge/native';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { openHelp } from './editor';
import { lockOn, setLocked, sleep, sleepSet, statsToggle } from './extras';
import { keyHint } from './keymap';
import { currentOverrides, runAction, togglePanel } from './keys';
import { SLEEP_MINUTES, SPEEDS, sleepChecked } from './logic';
import { openMenu, type MenuEntry } from './menu';
import { owners } from './owners';
import { copyTime, itemOpen, media, road, setSpeed, state, userSpeed, viaOwner } from './player';
import { quickToggle } from './quick';
import { toggleOnTop } from '../window/ontop';

const hint = (id: string): string => keyHint(currentOverrides(), id);
const head = (key: string): MenuEntry => ({ heading: true, label: t(key) });
const item = (emoji: string, label: string, action: () => void, more: Partial<MenuEntry> = {}): MenuEntry => ({
  emoji,
  label,
  action,
  ...more,
});
const sub = (key: string): string => `${t(key)}…`;

// ---- picture in picture ------------------------------------------------------------------

export function togglePip(): void {
  const v = media() as HTMLVideoElement & { requestPictureInPicture?: () => Promise<unknown> };
  const d = document as Document & {
    pictureInPictureElement?: Element | null;
    exitPictureInPicture?: () => Promise<void>;
    pictureInPictureEnabled?: boolean;
  };
  if (d.pictureInPictureElement && d.exitPictureInPicture) {
    d.exitPictureInPicture().catch(() => {});
    return;
  }
  if (!d.pictureInPictureEnabled || typeof v.requestPictureInPicture !== 'function' || !itemOpen()) {
    toast(t('x.pipNo'));
    return;
  }
  v.requestPictureInPicture().catch(() => toast(t('x.pipNo')));
}

// ---- speed ---------------------------------------------------------------------------------

export function speedMenu(anchor: HTMLElement | null): void {
  const cur = userSpeed();
  openMenu(
    anchor,
    SPEEDS.map((s) => ({ label: `${s}×`, checked: s === cur, action: () => setSpeed(s) })),
    { id: 'speed' },
  );
}

// ---- sleep ----------------------------------------------------------------------------------

export function sleepMenu(anchor: HTMLElement | null): void {
  const nowMs = Date.now();
  const entries: MenuEntry[] = SLEEP_MINUTES.map((n) => ({
    label: t('sleep.min', { n }),
    checked: sleepChecked(sleep.deadline, nowMs, n),
    action: () => sleepSet(n),
  }));
  entries.push({ label: t('sleep.end'), checked: sleep.deadline === -1, action: () => sleepSet('end') });
  if (sleep.deadline !== 0) entries.push({ label: t('state.off'), action: () => sleepSet('off') });
  openMenu(anchor, [head('sleep.title'), ...entries], { id: 'sleep' });
}

// ---- audio -----------------------------------------------------------------------------------

interface Track {
  label: string;
  checked: boolean;
  pick: () => void;
}

function audioTracks(): Track[] {
  const r = road();
  const it = r?.current;
  if (!r || !it) return [];
  const d = (it.dprobe ?? {}) as { audio?: { index?: number; lang?: string | null; title?: string | null }[] };
  const snap = r.snapshot();
  if (it.kind === 'path' && Array.isArray(d.audio) && d.audio.length) {
    const cur = (snap.audio as number | null | undefined) ?? 0;
    return d.audio.map((a, i) => ({
      label: [`${t('ctl.audio')} #${i + 1}`, a.lang && a.lang !== 'und' ? a.lang : '', a.title ? String(a.title).slice(0, 40) : '']
        .filter(Boolean)
        .join(' · '),
      checked: i === cur,
      pick: () => void pickNativeTrack(i),
    }));
  }
  const el = media() as HTMLVideoElement & {
    audioTracks?: { length: number; [i: number]: { enabled: boolean; label: string; language: string } };
  };
  const at = el.audioTracks;
  if (at && at.length > 1) {
    const out: Track[] = [];
    for (let i = 0; i < at.length; i++) {
      const tr = at[i]!;
      out.push({
        label: tr.label || tr.language || `${t('ctl.audio')} #${i + 1}`,
        checked: tr.enabled,
        pick: () => {
          for (let j = 0; j < at.length; j++) at[j]!.enabled = j === i;
        },
      });
    }
    return out;
  }
  const p = (it.probe ?? {}) as { atracks?: { lang?: string; title?: string }[] };
  if (it.kind === 'file' && Array.isArray(p.atracks) && p.atracks.length > 1) {
    return p.atracks.map((a, i) => ({
      label: [`${t('ctl.audio')} #${i + 1}`, a.lang ?? '', a.title ?? ''].filter(Boolean).join(' · '),
      checked: i === ((snap.audio as number | null | undefined) ?? 0),
      pick: () => void r.switchAudio(i),
    }));
  }
  return [];
}

async function pickNativeTrack(i: number): Promise<void> {
  const r = road();
  const it = r?.current;
  if (!r || !it) return;
  if (S().perFile) {
    owners.perFileSet?.(it, { audio: i });
    owners.seriesSet?.(it, { audio: i === 0 ? null : i });
  }
  const paused = media().paused;
  try {
    const ok = await r.switchAudio(i);
    if (!ok) return;
    if (paused) media().pause();
  } catch (e) {
    toast(`${t('err.generic')} (${errorText(e).slice(0, 80)})`);
  }
}

const EQ_PRESETS = ['bass', 'vocal', 'treble', 'rock', 'classical', 'movie'];

export function audioMenu(anchor: HTMLElement | null): void {
  const s = S();
  const tracks = audioTracks();
  const entries: MenuEntry[] = [head('ctl.audio')];
  if (tracks.length) for (const tr of tracks) entries.push({ label: tr.label, checked: tr.checked, action: tr.pick });
  else entries.push({ label: t('audio.default'), checked: true });
  entries.push({ separator: true });
  entries.push({
    label: `${t('eq.preset.flat')} (${t('state.off')})`,
    checked: !s.eqOn || s.eqPreset === 'flat',
    action: () => viaOwner('eqPreset', 'flat'),
  });
  for (const p of EQ_PRESETS) {
    entries.push({
      label: `${t('eq.title')} · ${t('eq.preset.' + p)}`,
      checked: s.eqOn && s.eqPreset === p,
      action: () => viaOwner('eqPreset', p),
    });
  }
  entries.push({ separator: true });
  entries.push({
    emoji: '🗣',
    label: `${t('vf.title')}: ${t('vf.l' + s.fxVoice)}`,
    action: () => {
      setSettings({ fxVoice: (s.fxVoice + 1) % 4 });
      owners.applyPicture?.();
    },
  });
  entries.push({ emoji: '🌙', label: t('stats.night'), checked: s.night, action: () => runAction('night') });
  entries.push({ emoji: '🔊', label: `${t('set.boost')}: ${Math.round(s.boost * 100)}%`, action: () => viaOwner('settings', 'audio') });
  openMenu(anchor, entries, { id: 'audio' });
}

// ---- aspect ------------------------------------------------------------------------------------

const ASPECTS = ['fit', 'fill', 'stretch', '16x9', '4x3', '21x9'] as const;
type Aspect = (typeof ASPECTS)[number];

/** This item's aspect for this session when no per-file memory is installed. */
let sessionAspect: { id: string; v: Aspect } | null = null;

export function effectiveAspect(): Aspect {
  const it = road()?.current;
  if (it && S().perFile) {
    const rec = owners.perFileGet?.(it);
    if (rec && typeof rec.aspect === 'string' && (ASPECTS as readonly string[]).includes(rec.aspect)) return rec.aspect as Aspect;
    if (!owners.perFileGet && sessionAspect?.id === it.id) return sessionAspect.v;
  }
  return S().aspect;
}

export function setAspect(v: Aspect): void {
  const it = road()?.current;
  if (it && S().perFile) {
    const same = v === S().aspect;
    if (owners.perFileSet) owners.perFileSet(it, { aspect: same ? null : v });
    else sessionAspect = same ? null : { id: it.id, v };
  } else setSettings({ aspect: v });
  applyPictureNow();
  osd(t('osd.aspect', { v: t('aspect.' + v) }));
}

/** This item's zoom: per file when that is on, else the setting. */
let sessionZoom: { id: string; v: number } | null = null;

export function effectiveZoom(): number {
  const it = road()?.current;
  if (it && S().perFile) {
    const rec = owners.perFileGet?.(it);
    if (rec && typeof rec.zoom === 'number' && rec.zoom >= 50 && rec.zoom <= 300) return rec.zoom;
    if (!owners.perFileGet && sessionZoom?.id === it.id) return sessionZoom.v;
  }
  return S().zoom;
}

/** Ctrl+wheel: zoom ± within 50-300 (a per-file value equal to the setting clears it). */
export function zoomBy(d: number): void {
  const z = Math.min(300, Math.max(50, effectiveZoom() + d));
  const it = road()?.current;
  if (it && S().perFile) {
    const same = z === S().zoom;
    if (owners.perFileSet) owners.perFileSet(it, { zoom: same ? null : z });
    else sessionZoom = same ? null : { id: it.id, v: z };
  } else setSettings({ zoom: z });
  applyPictureNow();
  osd(`${t('set.zoom')} ${z}%`);
}

/** The picture's own owner applies it; until then the basic fit, zoom and filters. */
export function applyPictureNow(): void {
  if (owners.applyPicture) {
    owners.applyPicture();
    return;
  }
  const v = media();
  const s = S();
  const a = effectiveAspect();
  v.style.objectFit = a === 'fill' ? 'cover' : a === 'stretch' || a === '16x9' || a === '4x3' || a === '21x9' ? 'fill' : 'contain';
  const ratio = a === '16x9' ? '16 / 9' : a === '4x3' ? '4 / 3' : a === '21x9' ? '21 / 9' : '';
  v.style.aspectRatio = ratio;
  v.style.width = ratio ? 'auto' : '';
  v.style.maxWidth = ratio ? '100%' : '';
  v.style.margin = ratio ? 'auto' : '';
  v.style.filter = `brightness(${s.brightness}%) contrast(${s.contrast}%) saturate(${s.saturation}%) hue-rotate(${s.vHue}deg)`;
  v.style.transform = `scale(${effectiveZoom() / 100})${s.flip ? ' scaleX(-1)' : ''}${s.rotate ? ` rotate(${s.rotate}deg)` : ''}`;
}

export function aspectMenu(anchor: HTMLElement | null): void {
  const cur = effectiveAspect();
  const labels: Record<Aspect, string> = {
    fit: 'aspect.fit',
    fill: 'aspect.fill',
    stretch: 'aspect.stretch',
    '16x9': 'aspect.16x9',
    '4x3': 'aspect.4x3',
    '21x9': 'aspect.21x9',
  };
  const entries: MenuEntry[] = ASPECTS.map((a) => ({ label: t(labels[a]), checked: a === cur, action: () => setAspect(a) }));
  entries.push({ separator: true });
  entries.push({ emoji: '⟳', label: `${t('set.rotate')} 90°`, action: () => runAction('rotate') });
  entries.push({ label: t('set.flip'), checked: S().flip, action: () => runAction('mirror') });
  openMenu(anchor, [head('ctl.aspect'), ...entries], { id: 'aspect' });
}

// ---- the tools menu --------------------------------------------------------------------------------

function toolsEntries(): MenuEntry[] {
  const s = S();
  const fav = !!owners.isFav?.();
  const more = document.getElementById('moreBtn');
  const E: MenuEntry[] = [];
  E.push(head('menu.play'));
  E.push(item('⭐', t(fav ? 'fav.remove' : 'fav.add'), () => runAction('fav'), { hint: hint('fav') }));
  E.push(item('⏭', t('tool.skip', { n: s.skipSec }), () => runAction('skip'), { hint: hint('skip') }));
  E.push(item('⏪', t('tool.replay'), () => runAction('replay'), { hint: hint('replay') }));
  E.push(item('🔁', sub('ctl.abLoop'), () => runAction('ab'), { hint: hint('ab') }));
  E.push(item('⌚', t('tool.goto'), () => runAction('goto'), { hint: hint('goto') }));
  E.push(item('😴', sub('sleep.title'), () => sleepMenu(more), { checked: sleep.deadline !== 0 }));
  E.push(item('📋', t('tool.copyTime'), () => copyTime()));
  const it = road()?.current;
  if (it && owners.perFileGet?.(it)) E.push(item('🧹', t('pf.reset'), () => viaOwner('perFileReset', it)));
  E.push(item('🕶', t('mt.private'), () => togglePrivateSession(), { checked: isPrivate() }));
  E.push(item('💾', t('more.exportM3u'), () => viaOwner('exportM3u')));
  E.push(item('📂', t('more.importM3u'), () => viaOwner('importM3u')));

  E.push(head('menu.picture'));
  E.push(item('🎛', sub('quick.title'), () => quickToggle(), { hint: hint('quick') }));
  E.push(item('▭', sub('ctl.aspect'), () => aspectMenu(more)));
  E.push(item('🎨', sub('tone.title'), () => viaOwner('settings', 'picture')));
  const v = media();
  if (Math.min(v.videoWidth, v.videoHeight) >= 1440 || v.videoHeight >= 1440)
    E.push(item('📺', sub('quick.quality'), () => viaOwner('qualityMenu', more)));
  E.push(item('✨', sub('fx.videoTitle'), () => viaOwner('settings', 'video')));
  E.push(item('↔', t('set.flip'), () => runAction('mirror'), { checked: s.flip, hint: hint('mirror') }));
  E.push(
    item(
      '💡',
      t('tool.ambient'),
      () => {
        const on = !S().ambient;
        setSettings({ ambient: on });
        owners.applyPicture?.();
        osd(`${t('tool.ambient')}: ${t(on ? 'state.on' : 'state.off')}`);
      },
      { checked: s.ambient },
    ),
  );
  if (isDesktop()) E.push(item('🎦', sub('cin.menu'), () => viaOwner('cinemaMenu', more)));

  E.push(head('menu.sound'));
  E.push(item('🎧', sub('ctl.audio'), () => audioMenu(more)));
  E.push(item('🎚', sub('fx.audioTitle'), () => viaOwner('settings', 'audio')));
  const modes = ['off', 'virtual', 'cinema', 'dialog'] as const;
  E.push(
    item('🔈', `${t('sp.title')}: ${t('sp.' + s.fxSpatial)}`, () => {
      const next = modes[(modes.indexOf(s.fxSpatial) + 1) % modes.length]!;
      setSettings({ fxSpatial: next });
      owners.applyPicture?.();
      osd(`${t('sp.title')}: ${t('sp.' + next)}`);
    }),
  );
  E.push(item('🎵', t(owners.audioExtracting?.() ? 'tool.audioStop' : 'tool.audioExtract'), () => viaOwner('audioExtract')));

  E.push(head('menu.subs'));
  E.push(item('💬', sub('ctl.subtitles'), () => viaOwner('subMenu', document.getElementById('subBtn')), { hint: hint('subs') }));
  E.push(
    item('⏩', `${t('ctl.speed')}: ${userSpeed()}×`, () => speedMenu(document.getElementById('speedBtn')), {
      hint: `${hint('slower')} ${hint('faster')}`,
    }),
  );
  E.push(item('🔎', t('x.cueSearch'), () => viaOwner('cueSearch'), { hint: 'Ctrl+F' }));
  E.push(item('🅰', sub('fx.subStyle'), () => viaOwner('settings', 'subtitles')));

  E.push(head('menu.capture'));
  E.push(item('📷', t('ctl.screenshot'), () => runAction('shot'), { hint: hint('shot') }));
  E.push(item('🖼', t('more.copyFrame'), () => viaOwner('copyFrame')));
  E.push(item('✂', t('ctl.clip'), () => runAction('clip'), { hint: hint('clip') }));
  E.push(item('🎞', t('ctl.gif'), () => runAction('gif'), { hint: hint('gif') }));
  E.push(item('🗂', t('tool.sheet'), () => runAction('sheet'), { hint: hint('sheet') }));
  E.push(item('📝', t('ctl.addNote'), () => runAction('note'), { hint: hint('note') }));
  if (!isPhone()) E.push(item('🎙', t('help.studio'), () => runAction('studio'), { hint: hint('studio') }));
  E.push(item('✏', t('help.pen'), () => runAction('pen'), { checked: !!owners.penOn?.(), hint: hint('pen') }));
  if (!isPhone()) E.push(item('⏺', t('fx.screenRec'), () => viaOwner('screenRecording')));

  E.push(head('menu.get'));
  E.push(item('⭐', t('fav.title'), () => viaOwner('favourites')));
  E.push(item('🕘', sub('cv.openMenu'), () => viaOwner('openMenu', document.getElementById('openBtn')), { hint: 'Ctrl+Shift+O' }));
  E.push(item('🔗', t('top.openUrl'), () => runAction('url'), { hint: hint('url') }));
  if (!isPhone()) E.push(item('🌐', t('help.grab'), () => runAction('grab'), { hint: hint('grab') }));
  E.push(item('🔍', t('help.find'), () => runAction('find'), { hint: hint('find') }));
  if (!isPhone()) E.push(item('⬇', t('top.download'), () => viaOwner('download')));

  E.push(head('menu.together'));
  E.push(item('👥', t('help.together'), () => runAction('together'), { hint: hint('together') }));
  if (!isPhone()) E.push(item('📡', t('menu.broadcast'), () => viaOwner('broadcast')));
  E.push(item('📤', sub('ctl.share'), () => viaOwner('share')));

  E.push(head('menu.view'));
  E.push(item('▣', t('mode.minimal'), () => runAction('minimal'), { checked: !!owners.minimalOn?.(), hint: hint('minimal') }));
  E.push(item('🪟', t('ctl.pip'), () => runAction('pip'), { hint: hint('pip') }));
  E.push(item('📱', t('rm.menu'), () => viaOwner('remote'), { checked: !!owners.remoteOn?.() }));
  if (owners.cast) E.push(item('📺', t('cast.menu'), () => viaOwner('cast')));
  E.push(item('☰', t('top.panel'), () => togglePanel(), { hint: hint('panel') }));
  E.push(item('📊', t('stats.toggle'), () => statsToggle(), { checked: state.stats, hint: hint('stats') }));
  E.push(item('🔒', t('more.lock'), () => setLocked(!lockOn())));
  if (isDesktop()) E.push(item('📌', t('more.onTop'), () => toggleOnTop(), { checked: S().winOnTop }));
  E.push(item('⌨', t('top.help'), () => openHelp(), { hint: hint('help') }));
  E.push(item('⚙', t('top.settings'), () => runAction('settings'), { hint: hint('settings') }));
  return E;
}

/** The tools menu at an anchor (the More button, the T key) or a point (the context menu). */
export function openTools(anchor: HTMLElement | null, at?: { x: number; y: number }): void {
  openMenu(anchor, toolsEntries(), at ? { sections: true, id: 'tools', at } : { sections: true, id: 'tools' });
}
