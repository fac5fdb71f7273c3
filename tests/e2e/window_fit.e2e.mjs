// The window on a screen smaller than the size it asks for (1320 x 900): on a 1280 x 800
// screen under Xvfb it opens as large as the screen allows and lies wholly on it, so the
// page's top-right corner (the settings button's place) is visible; on a larger screen it
// opens at the size asked for, centred.
// Usage: node window_fit.e2e.mjs <kestrun-panel> <scratch root>
import assert from "node:assert/strict";
import { test } from "node:test";
import { scratch, withTimeout } from "./support.mjs";
import { startWindow } from "./windowDriver.mjs";

const [panel, scratchRoot] = process.argv.slice(2);

// What the page sees of its window and screen, once the window has its size.
const GEOMETRY = `
  for (let i = 0; i < 50 && window.outerWidth === 0; i++) await new Promise((r) => setTimeout(r, 100));
  return { x: window.screenX, y: window.screenY, width: window.outerWidth, height: window.outerHeight,
           innerWidth: window.innerWidth, innerHeight: window.innerHeight,
           screenWidth: screen.width, screenHeight: screen.height };`;

// [screen, expected window: x, y, width, height]
const cases = [
  ["1280x800x24", { x: 0, y: 0, width: 1280, height: 800 }],
  ["1600x1000x24", { x: 140, y: 50, width: 1320, height: 900 }],
];

for (const [screen, expected] of cases) {
  test(`the window fits a ${screen} screen`, async () => {
    const { env, cleanup } = scratch(scratchRoot);
    delete env.WAYLAND_DISPLAY;
    const window = startWindow(panel, env, { screen });
    try {
      const seen = await withTimeout(window.evaluate(GEOMETRY), 120000, "the window's geometry");
      const [screenWidth, screenHeight] = screen.split("x").map(Number);
      assert.deepEqual({ screenWidth: seen.screenWidth, screenHeight: seen.screenHeight }, { screenWidth, screenHeight });
      assert.deepEqual({ x: seen.x, y: seen.y, width: seen.width, height: seen.height }, expected, JSON.stringify(seen));
      // Wholly on the screen, the page as large as the window.
      assert.ok(seen.x >= 0 && seen.y >= 0, JSON.stringify(seen));
      assert.ok(seen.x + seen.width <= screenWidth && seen.y + seen.height <= screenHeight, JSON.stringify(seen));
      assert.deepEqual({ width: seen.innerWidth, height: seen.innerHeight }, { width: expected.width, height: expected.height });
      window.close();
      const end = await withTimeout(window.closed, 30000, "the panel's end after the close");
      assert.equal(end.code, 0);
    } finally {
      window.kill();
      cleanup();
    }
  });
}
