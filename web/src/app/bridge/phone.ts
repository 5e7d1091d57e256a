// The phone app's shell (outside this program): a native-platform check, the
// background-play plugin and the app plugin. Only the calls below are used.

export interface PhoneListenerHandle {
  remove(): void | Promise<void>;
}

export interface BackgroundPlayPlugin {
  start(opts: { title: string; playing: boolean }): Promise<unknown>;
  stop(): Promise<unknown>;
  saveFile(opts: {
    id: string;
    name?: string;
    mime?: string;
    data?: string;
    done?: boolean;
    abort?: boolean;
  }): Promise<{ path?: string } | undefined>;
  fileInfo(opts: { uri: string }): Promise<{ name?: string; size?: number; mime?: string } | undefined>;
  addListener(event: 'action', cb: (ev: { action: string }) => void): PhoneListenerHandle | Promise<PhoneListenerHandle>;
}

export interface AppPlugin {
  getLaunchUrl(): Promise<{ url?: string } | undefined>;
  addListener(event: 'appUrlOpen', cb: (ev: { url: string }) => void): PhoneListenerHandle | Promise<PhoneListenerHandle>;
  addListener(event: 'backButton', cb: (ev: { canGoBack?: boolean }) => void): PhoneListenerHandle | Promise<PhoneListenerHandle>;
}

interface PhoneShell {
  isNativePlatform?: () => boolean;
  getPlatform?: () => string;
  Plugins?: { BackgroundPlay?: BackgroundPlayPlugin; App?: AppPlugin };
}

function shell(): PhoneShell | undefined {
  const g = globalThis as { Capacitor?: PhoneShell };
  return g.Capacitor;
}

export function phoneIsNative(): boolean {
  try {
    return shell()?.isNativePlatform?.() === true;
  } catch {
    return false;
  }
}

export function phoneIsAndroid(): boolean {
  try {
    return shell()?.getPlatform?.() === 'android';
  } catch {
    return false;
  }
}

export function backgroundPlay(): BackgroundPlayPlugin | undefined {
  return shell()?.Plugins?.BackgroundPlay;
}

export function appPlugin(): AppPlugin | undefined {
  return shell()?.Plugins?.App;
}
