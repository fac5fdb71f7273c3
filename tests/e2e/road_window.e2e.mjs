// The road from a fresh home to a phone's answer in the real window under Xvfb: the same
// steps as road.e2e.mjs, run in the window's page through its test hook (KESTRUN_HOST_PROBE
// "drive": page-side sources on standard input, their values on standard output).
// Usage: node road_window.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir> <download_host>
import { test } from "node:test";
import { prepareRoad, walkRoad } from "./roadScenario.mjs";
import { scratch, stageGuard, withTimeout } from "./support.mjs";
import { startWindow } from "./windowDriver.mjs";

const [panel, scratchRoot, fakesDir, downloadHost] = process.argv.slice(2);

test("the road from a fresh home to a phone's answer, in the real window", async () => {
  const env = scratch(scratchRoot);
  delete env.env.WAYLAND_DISPLAY;
  const road = await prepareRoad({ fakesDir, downloadHost, scratchEnv: env });
  let window;
  const guard = stageGuard(220000, () => {
    window?.kill();
    road.end();
  });
  try {
    guard.mark("window start");
    const startedAt = Date.now();
    window = startWindow(panel, road.panelEnv);
    await walkRoad({ driver: { name: "window", evaluate: window.evaluate }, road, guard, startedAt });
    guard.mark("close the window");
    window.close();
    await withTimeout(window.exited, 15000, "window: the panel's end after the close");
    guard.done();
  } finally {
    guard.done();
    window?.kill();
    road.end();
    env.cleanup();
  }
});
