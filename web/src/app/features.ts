// The player's features plug into the core here, before the page starts:
// each feature's install function sets the hooks it serves (core/hooks.ts).
// Add one line per feature.
import { installPlayback } from './playback/install';
import { installLibrary } from './library/install';
import { installSubtitles } from './subs/install';
import { installControls } from './controls/install';

export function installFeatures(): void {
  installPlayback();
  installLibrary();
  installSubtitles();
  installControls();
}
