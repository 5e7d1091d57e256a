// Build step for the in-page decoder's files: the loader script, the
// WebAssembly module with its glue script (from the npm package), the list of
// variants and the notice, written under "/engine/" of the build.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import type { Plugin } from 'vite';

export const ENGINE_VERSION = '6.10.9.0';
export const ENGINE_VARIANTS = ['webcodecs'];

export interface EngineFile {
  fileName: string;
  source: Uint8Array | string;
}

/** The files the page loads from "/engine/" (paths relative to the build's root). */
export function engineFiles(root: string): EngineFile[] {
  // The package exports only its entry scripts; its folder is found through the default one.
  const require = createRequire(join(root, 'package.json'));
  const dist = dirname(require.resolve('@libav.js/variant-webcodecs'));
  const out: EngineFile[] = [];
  for (const v of ENGINE_VARIANTS) {
    for (const suffix of ['.js', '.wasm.js', '.wasm.wasm']) {
      const name = `libav-${ENGINE_VERSION}-${v}${suffix}`;
      if (suffix === '.js' && v !== 'webcodecs') continue;
      out.push({ fileName: `engine/${name}`, source: new Uint8Array(readFileSync(join(dist, name))) });
    }
  }
  out.push({ fileName: 'engine/variants.json', source: JSON.stringify(ENGINE_VARIANTS) + '\n' });
  out.push({
    fileName: 'engine/NOTICE.txt',
    source:
      'The in-page decoder is libav.js ' +
      ENGINE_VERSION +
      ' ("webcodecs" variant, npm package @libav.js/variant-webcodecs),\n' +
      'FFmpeg libraries compiled to WebAssembly, under the GNU Lesser General Public License 2.1.\n' +
      'Source: https://github.com/Yahweasel/libav.js and https://ffmpeg.org/\n',
  });
  return out.sort((a, b) => (a.fileName < b.fileName ? -1 : 1));
}

export function engineAssets(root: string): Plugin {
  return {
    name: 'orvellascope-engine-files',
    apply: 'build',
    generateBundle() {
      for (const f of engineFiles(root)) this.emitFile({ type: 'asset', fileName: f.fileName, source: f.source });
    },
  };
}
