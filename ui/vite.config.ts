/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The product's web-site host; the build of the program passes its own value.
const siteHost = process.env.VELMORA_SITE_HOST || 'velmora.example';

// The shell embeds exactly one script and one style sheet, so the bundle is never split.
export default defineConfig({
  plugins: [preact()],
  define: {
    __VELMORA_SITE_HOST__: JSON.stringify(siteHost),
  },
  base: '/',
  build: {
    target: 'es2020',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // A page test takes well under a second alone, but several seconds on 2 cores shared with other
    // work: the limits per test and per hook only catch a hang, so no slowness reaches them.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    teardownTimeout: 300_000,
  },
});
