import { defineConfig } from 'vitest/config';

// Runs against the built page in Debian's Chromium; `npm test` builds first.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['layout/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
