import { defineConfig } from 'vite';

// The built page is stored inside the program; the desktop shell serves it from its
// own scheme, so every reference stays root-relative ("/assets/...", "/icon.png").
export default defineConfig({
  base: '/',
  // The development page address of the manifest (kDevUrl).
  server: { port: 1420, strictPort: true },
  build: {
    // The shell injects its host object itself; no preload helper is needed.
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The script module is an entry of its own so that its exports (the page-side
      // interface) survive tree-shaking; the page loads it as its one script.
      input: { page: 'index.html', index: 'src/main.js' },
      preserveEntrySignatures: 'strict',
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
  },
});
