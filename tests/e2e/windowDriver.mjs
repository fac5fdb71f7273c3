// The panel in its real window under Xvfb, driven through the window's test hook
// (KESTRUN_HOST_PROBE "drive": page-side sources on standard input, their values on
// standard output).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

// The panel's window on an X server of its own, in a process group of its own; `evaluate`
// sends one source and resolves with its value; `exited` and `closed` resolve when the
// panel has ended, `closed` once its output is read to the end too. `onOutput(stream, line)`, when given, hears
// every line the panel writes on standard output (the probe's own included) and standard
// error, which otherwise goes to ours. `screen` is the X server's screen, width x height x depth.
export function startWindow(panel, env, { onOutput, screen = "1400x1000x24" } = {}) {
  const child = spawn("xvfb-run", ["-a", "-s", `-screen 0 ${screen}`, panel, "--run"], {
    env: { ...env, KESTRUN_HOST_PROBE: "drive", NO_AT_BRIDGE: "1", GDK_BACKEND: "x11", LANG: "C.UTF-8", LANGUAGE: "en_US" },
    stdio: ["pipe", "pipe", onOutput ? "pipe" : "inherit"],
    detached: true,
  });
  if (onOutput) createInterface({ input: child.stderr }).on("line", (line) => onOutput("stderr", line));
  const pending = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    onOutput?.("stdout", line);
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
  // Once the output is read to its end as well (never while something the panel started holds it).
  const closed = new Promise((done) => child.on("close", (code, signal) => done({ code, signal })));
  exited.then(() => {
    for (const waiting of pending.values()) waiting.reject(new Error("the window ended"));
    pending.clear();
  });
  return {
    exited,
    closed,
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
      child.stderr?.destroy();
    },
  };
}
