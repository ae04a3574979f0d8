import { defineConfig } from 'vitest/config';
import { finishAssets } from './tools/finish-assets';

export default defineConfig({
  plugins: [finishAssets()],
  build: {
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
  },
});
