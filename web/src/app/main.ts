import './style.css';
import { boot } from './start/boot';
import { installFeatures } from './features';

installFeatures();
void boot();
