import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Relative asset paths: the page is served from molvane://app/ and from http://127.0.0.1:PORT/ui/.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One file per chunk that the desk embeds, and no module preloads: the window keeps no memory
    // cache, so a preloaded chunk is fetched again by its import and both copies are held.
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        // The language modules by a name of their own, so a look at the requests tells which were fetched.
        chunkFileNames: (chunk) =>
          /\/src\/lang\/[^/]+\.ts$/.test(chunk.facadeModuleId ?? '')
            ? 'assets/lang-[name]-[hash].js'
            : 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
