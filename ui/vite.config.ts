import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// The build goes to dist/ at the repository root; the native build embeds it.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    // Every script must come from our own origin: no inline module preload helper.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Only the entry is called "index-…"; the chunks fetched on demand (pages, dialogs,
        // translation tables "locale-<code>-…") carry their module's name.
        chunkFileNames: (chunk) => {
          const table = /\/i18n\/locales\/([^/]+)\.json$/.exec(chunk.facadeModuleId ?? "");
          if (table) return `assets/locale-${table[1]}-[hash].js`;
          return chunk.name === "index" ? "assets/chunk-[hash].js" : "assets/[name]-[hash].js";
        },
      },
    },
  },
  server: { port: 5173, strictPort: true, host: "localhost" },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
    // A bound, not a wait: a test passes as soon as it is done. On a machine busy with a
    // build, rendering a page can take longer than the default 5 s.
    testTimeout: 30000,
  },
});
