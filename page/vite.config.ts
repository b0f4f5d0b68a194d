import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

export default defineConfig({
  plugins: [preact()],
  build: {
    // The window's policy refuses inline script, so nothing may be inlined
    // into the document.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    clearMocks: true,
    // Time runs on fake timers; the real-time limit only has to hold on a
    // loaded machine, where the first test of a file also pays for the
    // file's start-up.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
