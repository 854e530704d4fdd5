import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The program embeds dist/ and must work offline: fonts are inlined into the one
// stylesheet, the logo and the texture stay files, everything else is one script.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: (file: string) => {
      if (/\.(woff2?|ttf)$/.test(file)) return true;
      if (/(logo|concrete)/.test(file)) return false;
      return undefined;
    },
  },
});
