// The player's features plug into the core here, before the page starts:
// each feature's install function sets the hooks it serves (core/hooks.ts).
// Add one line per feature.
import { installPlayback } from './playback/install';
import { installLibrary } from './library/install';
import { installSubtitles } from './subs/install';
import { installControls } from './controls/install';
import { installFx } from './fx/install';
import { installStutter } from './stutter/install';
import { installSettings } from './settings/install';
import { installNotices } from './notices/install';
import { installCapture } from './capture/install';
import { installStudio } from './studio/install';
import { engineApi, installEngine } from './engine/install';
import { installAi } from './ai/install';
import { installGrab } from './grab/install';
import { installCast } from './cast/install';
import { installRemote } from './remote/install';
import { installTogether } from './together/install';
import { installBroadcast } from './broadcast/install';
import { installWindow } from './window/install';

export function installFeatures(): void {
  installPlayback({ engine: engineApi });
  installEngine();
  installLibrary();
  installSubtitles();
  installControls();
  installFx();
  installStutter();
  installSettings();
  installNotices();
  installCapture();
  installStudio();
  installAi();
  installGrab();
  installCast();
  installRemote();
  installTogether();
  installBroadcast();
  installWindow();
}
