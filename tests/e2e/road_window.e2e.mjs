// The road from a fresh home to a phone's answer in the real window under Xvfb: the same
// steps as road.e2e.mjs, run in the window's page through its test hook (KESTRUN_HOST_PROBE
// "drive": page-side sources on standard input, their values on standard output).
// Usage: node road_window.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir> <download_host>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { prepareRoad, walkRoad } from "./roadScenario.mjs";
import { scratch, stageGuard, withTimeout } from "./support.mjs";

const [panel, scratchRoot, fakesDir, downloadHost] = process.argv.slice(2);

// The panel's window on an X server of its own, in a process group of its own; `evaluate`
// sends one source and resolves with its value.
function startWindow(env) {
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1400x1000x24", panel, "--run"], {
    env: { ...env, KESTRUN_HOST_PROBE: "drive", NO_AT_BRIDGE: "1", GDK_BACKEND: "x11", LANG: "C.UTF-8", LANGUAGE: "en_US" },
    stdio: ["pipe", "pipe", "inherit"],
    detached: true,
  });
  const pending = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = /^host-probe: drive (.*)$/.exec(line);
    if (!m) return;
    const answer = JSON.parse(m[1]);
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(new Error(answer.error));
  });
  const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  exited.then(() => {
    for (const waiting of pending.values()) waiting.reject(new Error("the window ended"));
    pending.clear();
  });
  return {
    exited,
    evaluate: (source) =>
      new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, source })}\n`);
      }),
    close: () => child.stdin.write("close\n"),
    kill: () => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      child.stdin.destroy();
      child.stdout.destroy();
    },
  };
}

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
    window = startWindow(road.panelEnv);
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
