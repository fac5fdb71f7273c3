// A panel in its window started from a terminal keeps the terminal quiet at its status
// reads (the main page reads the gateway's status every 15 s): here the page reads it many
// times at once through the window's bridge; the panel's standard output (the probe's own
// lines aside) and standard error hold no "[StatusCheck]" line, and the debug log holds
// one per read.
// Usage: node window_terminal.e2e.mjs <kestrun-panel> <scratch root>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { scratch, withTimeout } from "./support.mjs";
import { startWindow } from "./windowDriver.mjs";

const [panel, scratchRoot] = process.argv.slice(2);
const READS = 60;

test("status reads in the window print nothing to the terminal; the debug log keeps them", async () => {
  const { env, cleanup } = scratch(scratchRoot);
  delete env.WAYLAND_DISPLAY;
  const terminal = [];
  const window = startWindow(panel, env, { onOutput: (stream, line) => terminal.push(`${stream}: ${line}`) });
  try {
    const running = await withTimeout(
      window.evaluate(`
        const host = window.__KESTRUN_HOST__;
        const running = [];
        for (let i = 0; i < ${READS}; i++) running.push((await host.invoke("get_gateway_status")).running);
        return running;`),
      120000,
      "the status reads",
    );
    assert.equal(running.length, READS);
    window.close();
    const end = await withTimeout(window.closed, 30000, "the panel's end after the close");
    assert.equal(end.code, 0, terminal.join("\n"));

    const printed = terminal.filter((line) => line.includes("[StatusCheck]"));
    assert.deepEqual(printed, [], `the terminal got status lines:\n${printed.slice(0, 5).join("\n")}`);
    const log = readFileSync(join(env.TMPDIR, `kestrun-${process.getuid()}`, "kestrun-gateway-debug.log"), "utf8");
    const kept = log.split("\n").filter((line) => /^\[[^\]]+\] \[StatusCheck\] port_listening=(true|false)$/.test(line));
    assert.ok(kept.length >= READS, `the debug log kept ${kept.length} of ${READS} status reads:\n${log.slice(-2000)}`);
  } finally {
    window.kill();
    cleanup();
  }
});
