// The road from a fresh home to a phone's answer, in Chromium through the loopback
// transport: a wallet created on the wallet-setup page signs in against the fake service;
// the main page's gateway start installs the runtime from the fake download host, the
// package from the packaged resources and its dependencies through the fake npm, while the
// install strip shows its steps; "Bot Online"; a streamed chat; a phone's message through
// the bridge, answered by the gateway and sealed for the phone; the stop, "Bot Offline".
// Prints the times it measured.
// Usage: node road.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir> <download_host> [--own-resources]
// With --own-resources the gateway package is the one the panel carries (the installed
// Debian package: tests/package/road-deb.sh), not the packaged-resources fixture, and the
// road checks that the installed gateway is that package.
import assert from "node:assert/strict";
import { readFileSync, realpathSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { prepareRoad, walkRoad } from "./roadScenario.mjs";
import { launchChromium, scratch, stageGuard, startPanel } from "./support.mjs";

const [panel, scratchRoot, fakesDir, downloadHost, ...options] = process.argv.slice(2);
const ownResources = options.includes("--own-resources");

test("the road from a fresh home to a phone's answer, in Chromium", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const road = await prepareRoad({ fakesDir, downloadHost, scratchEnv: env, ownResources });
  let server;
  let browser;
  const guard = stageGuard(220000, () => {
    server?.kill();
    road.end();
  });
  const pageErrors = [];
  try {
    guard.mark("panel start");
    const startedAt = Date.now();
    server = await startPanel(panel, road.panelEnv);
    browser = await launchChromium(join(env.dir, "chromium"));
    const page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(server.url);
    const driver = { name: "chromium", evaluate: (source) => page.evaluate(`(async () => {\n${source}\n})()`) };
    await walkRoad({ driver, road, guard, startedAt });
    if (ownResources) {
      // The bundle installed is the one beside the executable, which records itself in its manifest.
      const packaged = join(dirname(realpathSync(panel)), "resources/manifest.json");
      const installed = join(env.env.XDG_DATA_HOME, "Kestrun/drumvale/manifest.json");
      assert.equal(readFileSync(installed, "utf8"), readFileSync(packaged, "utf8"));
    }
    if (pageErrors.length) throw new Error(`errors in the page:\n${pageErrors.join("\n")}`);
    guard.done();
  } finally {
    guard.done();
    await browser?.close();
    server?.kill();
    road.end();
    env.cleanup();
  }
});
