// The road from a fresh home to a phone's answer, in Chromium through the loopback
// transport: a wallet created on the wallet-setup page signs in against the fake service;
// the main page's gateway start installs the runtime from the fake download host, the
// package from the packaged resources and its dependencies through the fake npm, while the
// install strip shows its steps; "Bot Online"; a streamed chat; a phone's message through
// the bridge, answered by the gateway and sealed for the phone; the stop, "Bot Offline".
// Prints the times it measured.
// Usage: node road.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir> <download_host>
import { join } from "node:path";
import { test } from "node:test";
import { prepareRoad, walkRoad } from "./roadScenario.mjs";
import { launchChromium, scratch, stageGuard, startPanel } from "./support.mjs";

const [panel, scratchRoot, fakesDir, downloadHost] = process.argv.slice(2);

test("the road from a fresh home to a phone's answer, in Chromium", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const road = await prepareRoad({ fakesDir, downloadHost, scratchEnv: env });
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
