import { defineConfig, type Plugin } from 'vite';

// The fonts the first frame draws its text in: the latin files of both families. Fetched only
// once the first layout asked for them, they held the first paint back by about 75 ms; asked for
// from the document's head, they arrive while the script runs.
const kFirstFrameFonts = /^assets\/(instrument-sans|newsreader)-latin-wght-normal-[^/]+\.woff2$/;

function preloadFirstFrameFonts(): Plugin {
  return {
    name: 'kestov-preload-fonts',
    apply: 'build',
    transformIndexHtml(_html, ctx) {
      const fonts = Object.keys(ctx.bundle ?? {})
        .filter((name) => kFirstFrameFonts.test(name))
        .sort();
      // A font package that renamed its files would otherwise drop the preloads without a word.
      if (fonts.length !== 2) {
        const found = fonts.join(', ') || 'none';
        throw new Error(`expected the latin file of each font, found ${found}`);
      }
      return fonts.map((name) => ({
        tag: 'link',
        attrs: {
          rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: `/${name}`,
        },
        injectTo: 'head',
      }));
    },
  };
}

// The desktop program embeds the output, so names carry content hashes and nothing is
// inlined: every asset stays a file the app scheme serves by path.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [preloadFirstFrameFonts()],
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
