// Which build the page runs in, decided once at load and never changed.
import { phoneIsNative } from '../bridge/phone';
import { hasDesktopBridge } from '../bridge/native';

export type Build = 'desktop' | 'phone' | 'web';

let decided: Build | null = null;

export function detectBuild(): Build {
  if (hasDesktopBridge()) return 'desktop';
  if (phoneIsNative()) return 'phone';
  return 'web';
}

export function build(): Build {
  if (decided === null) decided = detectBuild();
  return decided;
}

export const isDesktop = (): boolean => build() === 'desktop';
export const isPhone = (): boolean => build() === 'phone';
export const isWeb = (): boolean => build() === 'web';

/** The platform word of diagnostics. */
export function platformWord(): 'desktop' | 'android' | 'web' {
  const b = build();
  return b === 'desktop' ? 'desktop' : b === 'phone' ? 'android' : 'web';
}

/** Tests only: forget the decision. */
export function resetBuildForTests(b: Build | null = null): void {
  decided = b;
}
