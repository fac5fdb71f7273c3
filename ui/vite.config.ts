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
    // The nine translation tables (about 700 kB of text) are part of the main bundle: the
    // language switch is synchronous.
    chunkSizeWarningLimit: 1500,
  },
  server: { port: 5173, strictPort: true, host: "localhost" },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
  },
});
