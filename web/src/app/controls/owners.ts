// The actions the controls start but other features own (subtitles, notes,
// capture, sound and picture effects, online video, rooms…). A feature sets
// its functions here when it installs; until then the control answers with
// the "not available yet" toast.
import type { PlayItem } from '../play/item';

export interface Owners {
  // subtitles
  subDelay(d: number): void;
  subDelayValue(): number;
  subToggle(): void;
  subMenu(anchor: HTMLElement | null): void;
  cueSearch(): void;
  subsLoaded(): boolean;
  // playlist and library
  openMenu(anchor: HTMLElement | null): void;
  home(): void;
  exportM3u(): void;
  importM3u(): void;
  favourites(): void;
  cycleRepeat(): void;
  /** Pauses at the item's end instead of going on (the sleep timer's "end of item"). */
  stopAfterItem(on: boolean): void;
  // per-file and series memory, notes, loops
  perFileSet(item: PlayItem, patch: Record<string, unknown>): void;
  perFileGet(item: PlayItem): Record<string, unknown> | null;
  perFileReset(item: PlayItem): void;
  /** The speed the item starts at (its own, else its series'); 0 = the settings' speed. */
  itemSpeed(item: PlayItem): number;
  seriesSet(item: PlayItem, patch: Record<string, unknown>): void;
  note(): void;
  bookmark(): void;
  favToggle(): void;
  isFav(): boolean;
  abStep(): void;
  skipIntro(): void;
  introJump(from: number, to: number): void;
  abRecording(): boolean;
  // capture and studio
  screenshot(): void;
  copyFrame(): void;
  clip(): void;
  gif(): void;
  sheet(): void;
  audioExtract(): void;
  audioExtracting(): boolean;
  studio(): void;
  studioRecording(): boolean;
  penToggle(): void;
  penOn(): boolean;
  screenRecording(): void;
  // sound and picture
  eqToggle(): void;
  eqPreset(name: string): void;
  mirrorToggle(): void;
  rotate(): void;
  applyPicture(): void;
  graphActive(): boolean;
  /** The audio graph's analyser (for skipping silence), or null. */
  analyser(): AnalyserNode | null;
  /** Ramps the output gain to 0 over `seconds`, answers a restore function. */
  fadeOut(seconds: number): (() => void) | null;
  // windows, online video, rooms, AI, settings
  find(): void;
  grab(): void;
  openUrl(): void;
  download(): void;
  together(): void;
  broadcast(): void;
  share(): void;
  roomActive(): boolean;
  roomMayControl(): boolean;
  roomRecording(): boolean;
  autosync(): void;
  settings(section?: string): void;
  minimal(): void;
  minimalOn(): boolean;
  cinemaMenu(anchor: HTMLElement | null): void;
  cinemaOff(): boolean;
  cast(): void;
  remote(): void;
  remoteOn(): boolean;
  qualityMenu(anchor: HTMLElement | null): void;
  dubbingDucked(): boolean;
  casting(): boolean;
  castToggle(): void;
  /** While casting: a seek of the TV, and the TV's last known position. */
  castSeek(seconds: number): void;
  castPosition(): number;
  /** How to show this device's screen on a TV (the help dialog). */
  tvHelp(): void;
}

/** Filled by the features that own the actions. */
export const owners: Partial<Owners> = {};
