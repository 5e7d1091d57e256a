// The settings dialog as the rest of the page meets it: the controls' "settings" action.
import { owners } from '../controls/owners';
import { openSettings } from './dialog';

export function installSettings(): void {
  owners.settings = (section?: string) => openSettings(section ?? 'general');
}
