import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// The build goes to dist/ at the repository root; the native build embeds it.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    // Every script must come from our own origin: no inline module preload helper.
    modulePreload: { polyfill: false },
  },
  server: { port: 5173, strictPort: true, host: "localhost" },
  test: { environment: "jsdom" },
});
