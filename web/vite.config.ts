import { defineConfig } from 'vitest/config';
import { resolve } from 'node:path';
import { webOnly } from './tools/web-only.ts';
import { engineAssets } from './tools/engine-files.ts';

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: '/',
  publicDir: 'public',
  appType: 'mpa',
  plugins: [webOnly(root), engineAssets(root)],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 800,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        app: resolve(root, 'app/index.html'),
        remote: resolve(root, 'remote/index.html'),
        home: resolve(root, 'index.html'),
        privacy: resolve(root, 'privacy/index.html'),
        terms: resolve(root, 'terms/index.html'),
        notFound: resolve(root, '404.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        codeSplitting: {
          groups: [
            { name: 'config', test: /[\\/]src[\\/]app[\\/]config\.ts$/, priority: 30 },
            { name: 'i18n', test: /[\\/]src[\\/]app[\\/]i18n[\\/](?:en|i18n|languages)\.ts$/, priority: 20 },
            { name: 'gif', test: /[\\/]src[\\/]app[\\/]gif[\\/]/, priority: 10 },
            { name: 'hls', test: /[\\/]node_modules[\\/]hls\.js[\\/]/, priority: 10 },
          ],
        },
      },
    },
  },
  worker: {
    format: 'es',
    rolldownOptions: { output: { entryFileNames: 'assets/[name]-[hash].js', chunkFileNames: 'assets/[name]-[hash].js' } },
  },
  test: {
    include: ['test/unit/**/*.test.ts'],
    environment: 'node',
    // Several suites talk to real servers and child processes; on a busy two-core machine
    // with every file running at once, five seconds is not enough for them to answer.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
