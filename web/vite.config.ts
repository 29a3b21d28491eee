import { defineConfig } from 'vite';

// The desktop program embeds the output, so names carry content hashes and nothing is
// inlined: every asset stays a file the app scheme serves by path.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
