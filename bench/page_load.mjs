// First page load in Chromium over loopback: a fresh browser context (empty cache) per
// run, the time from navigation to the load event. Prints {"median_ms", "runs"}.
//   node page_load.mjs URL RUNS
import { createRequire } from "node:module";
const require = createRequire(import.meta.url);
const { chromium } = require(process.env.KESTRUN_PLAYWRIGHT);
const [url, runs = "3"] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const times = [];
for (let i = 0; i < Number(runs); i++) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const start = performance.now();
  await page.goto(url, { waitUntil: "load" });
  times.push(performance.now() - start);
  await context.close();
}
await browser.close();
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], runs: times.map(Math.round) }));
