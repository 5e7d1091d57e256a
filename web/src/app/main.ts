import './style.css';
import { boot } from './core/boot';
import { installFeatures } from './features';

installFeatures();
void boot();
