// Puts casting into the page once the control bar's buttons exist.
import { hooks } from '../core/hooks';
import { castInspect, castRoadHooks, installCastUi } from './ui';

export function installCast(): void {
  castRoadHooks();
  const prev = hooks.wireButtons;
  hooks.wireButtons = () => {
    prev?.();
    installCastUi();
  };
  (globalThis as unknown as { __cast: unknown }).__cast = castInspect;
}
