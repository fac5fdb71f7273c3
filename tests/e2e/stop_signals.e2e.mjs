// A stop signal ends the panel as closing its window does, in every role. Each row starts
// the panel in one role with the installed fake gateway running natively (started through
// the panel's own command), a document tool busy (a fake pdftotext that waits with a child
// of its own) and a Docker call hung (the fake docker's "hang": a plugin child under it),
// sends one signal (SIGTERM, SIGINT, SIGQUIT or SIGHUP) to the panel or to its watchdog,
// and then finds: the process signalled ended by that signal (a panel its watchdog outlived
// ended the watchdog with 128 + the signal), no process the panel started left, the
// gateway's port free, and the watchdog ran the panel once. A row sends a second signal
// while the first one's clean-up runs: the panel ends at once, before that clean-up's end,
// its gateway killed all the same; another sends two signals back to back, twenty times.
// Another kills the panel under its watchdog with SIGKILL: once the watchdog has cleaned
// up for the rerun, nothing the killed panel started is left either.
// Usage: node stop_signals.e2e.mjs <kestrun-panel> <scratch root> <fakes build dir> <tests source dir>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { constants } from "node:os";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { poll, scratch, startPanel, withTimeout } from "./support.mjs";
import { startWindow } from "./windowDriver.mjs";

const [panel, scratchRoot, fakesBuildDir, testsDir] = process.argv.slice(2);
const GATEWAY_PORT = 18789;
// The window's rows need Xvfb and the window's test hook (the build says).
const windowRows = process.env.KESTRUN_STOP_SIGNAL_WINDOW === "1";

const readText = (file) => (existsSync(file) ? readFileSync(file, "utf8") : "");
const readLines = (file) =>
  readText(file)
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));

// The process's group and state from /proc; null once it is gone or a zombie.
function processState(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  const close = stat.lastIndexOf(")");
  if (close < 0) return null;
  const fields = stat.slice(close + 2).split(" ");
  if (fields[0] === "Z" || fields[0] === "X") return null;
  return { pgid: Number(fields[2]) };
}
const alive = (pid) => processState(pid) !== null;
const groupMembers = (pgid) =>
  readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((name) => processState(Number(name))?.pgid === pgid);
const portAnswers = (port) =>
  new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });

// A fresh home with the fake gateway installed, a bin folder holding `docker` (hung at its
// first call) and `pdftotext` (busy until killed), and the variables that point at them.
function world() {
  const { dir, env, cleanup } = scratch(scratchRoot);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const made = spawnSync("sh", [join(testsDir, "fakes/fake-gateway/make-install-root"), join(env.XDG_DATA_HOME, "Kestrun"), "--full"], {
    encoding: "utf8",
  });
  assert.equal(made.status, 0, made.stderr);
  const bin = join(dir, "bin");
  mkdirSync(bin);
  symlinkSync(join(fakesBuildDir, "fake-docker"), join(bin, "docker"));
  symlinkSync(join(testsDir, "fakes/doc-tools/tool"), join(bin, "pdftotext"));
  mkdirSync(join(dir, "docker/version"), { recursive: true });
  writeFileSync(join(dir, "docker/version/hang"), "");
  Object.assign(env, {
    PATH: `${bin}:/usr/bin:/bin`,
    FAKE_DOCKER_SCENARIO: join(dir, "docker"),
    FAKE_TOOL_HANG_PIDS: join(dir, "tool.pids"),
    FAKE_GW_RECORD: join(dir, "gateway.jsonl"),
    KESTRUN_DOCKER_PROBE_TIMEOUT_SECS: "600",
    KESTRUN_WATCHDOG_RESTART_PAUSE_MS: "0",
  });
  const privateTemp = join(env.TMPDIR, `kestrun-${process.getuid()}`);
  return { dir, env, cleanup, privateTemp };
}

// The panel holding the single instance, as it recorded itself.
function holderPid(env) {
  const base = join(env.XDG_DATA_HOME, "kestrun-panel");
  const folder = readdirSync(base).find((n) => n.startsWith("kestrun-panel-"));
  return Number(readText(join(base, folder ?? "-", "instance.pid")) || 0);
}

// A command call over a browser-mode panel's bridge: its value, or a throw with its error.
const bridgeInvoke = (base, key) => async (cmd, args) => {
  const reply = await fetch(`${base}/__bridge/invoke`, {
    method: "POST",
    headers: { "X-Kestrun-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const answer = await reply.json();
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
};

// Starts the gateway, then a document extraction and a Docker status check, which hang.
// Answers what they started, once all of it runs.
async function startChildren(invoke, w) {
  const started = await invoke("start_gateway", { foreground: false });
  assert.equal(typeof started, "string", `start_gateway answered ${JSON.stringify(started)}`);
  const gateway = await poll(
    "the gateway listening",
    () => readLines(w.env.FAKE_GW_RECORD).find((r) => r.kind === "listen" && r.role === "main"),
    30000,
  );
  invoke("extract_document_text", { dataBase64: Buffer.from("%PDF-1.4\n").toString("base64"), filename: "a.pdf", mimeType: "application/pdf" }).catch(() => {});
  invoke("check_docker_installed", {}).catch(() => {});
  const tool = await poll("the busy tool", () => {
    const pids = readText(w.env.FAKE_TOOL_HANG_PIDS).split("\n").filter(Boolean).map(Number);
    return pids.length === 2 ? pids : null;
  }, 30000);
  const docker = await poll("the hung docker call", () => readLines(join(w.dir, "docker/calls.jsonl"))[0], 30000);
  await poll("the docker plugin", () => groupMembers(docker.pgid).length >= 2 || null, 10000);
  assert.ok(await portAnswers(GATEWAY_PORT), "the gateway's port answers before the signal");
  return { gateway: gateway.pid, tool, dockerGroup: docker.pgid };
}

// What must hold once the signalled process ended: nothing the panel started is left.
async function assertNothingLeft(children, w, what) {
  const left = await poll(
    "the programs the panel started ending",
    () => {
      const running = [];
      if (alive(children.gateway)) running.push(`gateway ${children.gateway}`);
      for (const pid of children.tool) if (alive(pid)) running.push(`tool ${pid}`);
      for (const pid of groupMembers(children.dockerGroup)) running.push(`docker call ${pid}`);
      return running.length === 0 ? "none" : null;
    },
    5000,
  ).catch(() => "some");
  assert.equal(left, "none", `${what}: programs left running\n${readText(join(w.privateTemp, "kestrun-watchdog.log"))}`);
  assert.equal(await portAnswers(GATEWAY_PORT), false, `${what}: the gateway's port still answers`);
}

function killGroupQuietly(pid) {
  try {
    process.kill(-pid, "SIGKILL");
  } catch {
    // Already gone.
  }
}

// The rows in a browser mode: with --run alone, or under the watchdog (signal to either).
const BROWSER_ROLES = [
  { name: "--run --serve-ui", args: ["--run", "--serve-ui"], target: "panel" },
  { name: "--serve-ui, signal to the watchdog", args: ["--serve-ui"], target: "watchdog" },
  { name: "--serve-ui, signal to the panel alone", args: ["--serve-ui"], target: "panel" },
];

for (const role of BROWSER_ROLES) {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"]) {
    test(`${role.name}: ${signal} ends the panel and everything it started`, async () => {
      const w = world();
      const server = await startPanel(panel, w.env, { args: role.args, readyMs: 60000 });
      const stray = [];
      try {
        const children = await withTimeout(startChildren(bridgeInvoke(server.base, server.key), w), 90000, "the children's start");
        stray.push(children.gateway, ...children.tool);
        const panelPid = holderPid(w.env);
        const watchdog = role.args[0] === "--run" ? null : server.child.pid;
        process.kill(role.target === "watchdog" ? watchdog : panelPid, signal);

        const end = await withTimeout(server.exited, 30000, "the end after the signal");
        const log = readText(join(w.privateTemp, "kestrun-watchdog.log"));
        if (!watchdog || role.target === "watchdog") {
          assert.deepEqual(end, { code: null, signal }, log);
        } else {
          assert.deepEqual(end, { code: 128 + constants.signals[signal], signal: null }, log);
        }
        assert.ok(!alive(panelPid), "the panel still runs");
        await assertNothingLeft(children, w, role.name);
        assert.match(log, new RegExp(`\\[Panel\\] ${signal} received: `));
        if (watchdog) {
          assert.equal(log.split("Starting Panel (attempt ").length - 1, 1, log);
          assert.doesNotMatch(log, /crashed/);
        }
      } finally {
        server.kill();
        for (const pid of stray) if (alive(pid)) process.kill(pid, "SIGKILL");
        w.cleanup();
      }
    });
  }
}

test("the window (--run under Xvfb): each signal ends it and everything it started", { skip: !windowRows && "no Xvfb or no test hooks" }, async () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"]) {
    const w = world();
    const output = [];
    const window = startWindow(panel, w.env, { onOutput: (stream, line) => output.push(`${stream}: ${line}`) });
    const stray = [];
    try {
      const invoke = (cmd, args) =>
        window.evaluate(`return await window.__KESTRUN_HOST__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`);
      const fireAndForget = (cmd, args) =>
        window.evaluate(`window.__KESTRUN_HOST__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).catch(() => {}); return true;`);
      const children = await withTimeout(
        startChildren((cmd, args) => (cmd === "start_gateway" ? invoke(cmd, args) : fireAndForget(cmd, args)), w),
        120000,
        "the children's start",
      );
      stray.push(children.gateway, ...children.tool);
      const panelPid = holderPid(w.env);
      process.kill(panelPid, signal);
      await poll("the panel's end", () => !alive(panelPid) || null, 30000);
      await withTimeout(window.exited, 30000, "xvfb-run's end");
      await assertNothingLeft(children, w, `window, ${signal}`);
      assert.ok(output.some((l) => l === `stderr: [Panel] ${signal} received: ending the panel, the programs it started and its gateway`), output.join("\n"));
      assert.ok(output.some((l) => l === `stderr: [Panel] Ended by ${signal}`), output.join("\n"));
    } finally {
      window.kill();
      for (const pid of stray) if (alive(pid)) process.kill(pid, "SIGKILL");
      w.cleanup();
    }
  }
});

test("a second signal ends the panel at once, before the first one's clean-up is done", async () => {
  const w = world();
  const lines = [];
  const child = spawn(panel, ["--run", "--serve-ui"], { env: w.env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  let address = null;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = /^ui-server: (http:\/\/127\.0\.0\.1:\d+)\/#key=([0-9a-f]+)$/.exec(line);
    if (m) address = { base: m[1], key: m[2] };
  });
  createInterface({ input: child.stderr }).on("line", (line) => lines.push(line));
  const stray = [];
  try {
    await poll("the panel's address", () => address, 60000);
    const children = await withTimeout(startChildren(bridgeInvoke(address.base, address.key), w), 90000, "the children's start");
    stray.push(children.gateway, ...children.tool);
    process.kill(child.pid, "SIGTERM");
    // The gateway's stop waits a second or more for its ports and files; the second signal
    // comes as it begins.
    await poll("the gateway's stop under way", () => lines.includes("[Panel] Stopping the gateway") || null, 20000, 5);
    process.kill(child.pid, "SIGINT");
    const end = await withTimeout(exited, 10000, "the end after the second signal");
    assert.deepEqual(end, { code: null, signal: "SIGINT" }, lines.join("\n"));
    assert.ok(!lines.includes("[Panel] Gateway stopped"), `the first clean-up ran to its end:\n${lines.join("\n")}`);
    assert.ok(!lines.includes("[Panel] Ended by SIGTERM"), lines.join("\n"));
    for (const pid of children.tool) assert.ok(!alive(pid), `tool ${pid} still runs`);
    assert.deepEqual(groupMembers(children.dockerGroup), [], "the docker call still runs");
    // Its stop is not waited for, but the gateway is killed all the same.
    assert.ok(await poll("the gateway's end", () => !alive(children.gateway) || null, 5000).catch(() => false), lines.join("\n"));
    assert.equal(await portAnswers(GATEWAY_PORT), false, "the gateway's port still answers");
  } finally {
    killGroupQuietly(child.pid);
    for (const pid of stray) if (alive(pid)) process.kill(pid, "SIGKILL");
    w.cleanup();
  }
});

// Two stop signals sent back to back, twenty times: however close the second comes, it
// may end the waiting, never the stopping. The gateway the panel runs natively is gone
// and its port free each time.
test("two signals 0 ms apart: the gateway is stopped with the panel, every time", async () => {
  const PAIRS = [
    ["SIGTERM", "SIGTERM"],
    ["SIGINT", "SIGINT"],
    ["SIGTERM", "SIGINT"],
    ["SIGINT", "SIGTERM"],
  ];
  const w = world();
  const stray = [];
  try {
    for (let round = 0; round < 20; round++) {
      const [first, second] = PAIRS[round % PAIRS.length];
      const what = `round ${round} (${first}, ${second})`;
      const server = await startPanel(panel, w.env, { args: ["--run", "--serve-ui"], readyMs: 60000 });
      try {
        const listens = readLines(w.env.FAKE_GW_RECORD).filter((r) => r.kind === "listen").length;
        const started = await bridgeInvoke(server.base, server.key)("start_gateway", { foreground: false });
        assert.equal(typeof started, "string", `${what}: start_gateway answered ${JSON.stringify(started)}`);
        const gateway = await poll(
          "the gateway listening",
          () => readLines(w.env.FAKE_GW_RECORD).filter((r) => r.kind === "listen").slice(listens).find((r) => r.role === "main"),
          30000,
        );
        stray.push(gateway.pid);
        process.kill(server.child.pid, first);
        process.kill(server.child.pid, second);
        const end = await withTimeout(server.exited, 30000, `${what}: the end after the signals`);
        assert.ok([first, second].includes(end.signal), `${what}: ended by ${JSON.stringify(end)}`);
        const left = await poll("the gateway's end", () => (!alive(gateway.pid) ? "gone" : null), 5000).catch(() => "running");
        assert.equal(left, "gone", `${what}: the gateway ${gateway.pid} still runs\n${readText(join(w.privateTemp, "kestrun-watchdog.log"))}`);
        assert.equal(await portAnswers(GATEWAY_PORT), false, `${what}: the gateway's port still answers`);
      } finally {
        server.kill();
      }
    }
  } finally {
    for (const pid of stray) if (alive(pid)) process.kill(pid, "SIGKILL");
    w.cleanup();
  }
});

test("--serve-ui: after a SIGKILL of the panel its watchdog leaves nothing the panel started", async () => {
  const w = world();
  const server = await startPanel(panel, w.env, { args: ["--serve-ui"], readyMs: 60000 });
  const log = () => readText(join(w.privateTemp, "kestrun-watchdog.log"));
  const stray = [];
  try {
    const children = await withTimeout(startChildren(bridgeInvoke(server.base, server.key), w), 90000, "the children's start");
    stray.push(children.gateway, ...children.tool);
    const panelPid = holderPid(w.env);
    process.kill(panelPid, "SIGKILL");
    // The watchdog cleans up before it starts the panel again.
    await poll("the rerun", () => log().includes("Starting Panel (attempt 2)") || null, 30000);
    await assertNothingLeft(children, w, "SIGKILL");
    assert.match(log(), /Panel crashed \(exit: signal: 9\)/);
    process.kill(server.child.pid, "SIGTERM");
    assert.deepEqual(await withTimeout(server.exited, 30000, "the watchdog's end"), { code: null, signal: "SIGTERM" }, log());
  } finally {
    server.kill();
    for (const pid of stray) if (alive(pid)) process.kill(pid, "SIGKILL");
    w.cleanup();
  }
});

test("in Safe Mode a signal leaves the gateway running, as the window's close does", async () => {
  const w = world();
  mkdirSync(join(w.env.HOME, ".drumvale"), { recursive: true });
  writeFileSync(join(w.env.HOME, ".drumvale/.panel-run-mode"), "sandbox");
  // The machine's forwarded gateway, as far as the panel can tell: a gateway on the port
  // that the panel did not launch.
  const root = join(w.env.XDG_DATA_HOME, "Kestrun");
  const gateway = spawn(join(root, "node/bin/node"), [join(root, "drumvale/dist/index.js"), "gateway", "run", "--force"], {
    env: { ...w.env, FAKE_GW_PORT: String(GATEWAY_PORT) },
    stdio: "ignore",
    detached: true,
  });
  let server;
  try {
    const listening = await poll(
      "the gateway listening",
      () => readLines(w.env.FAKE_GW_RECORD).find((r) => r.kind === "listen" && r.role === "main"),
      30000,
    );
    server = await startPanel(panel, w.env, { readyMs: 60000 });
    process.kill(server.child.pid, "SIGTERM");
    const end = await withTimeout(server.exited, 30000, "the end after the signal");
    const log = readText(join(w.privateTemp, "kestrun-watchdog.log"));
    assert.deepEqual(end, { code: null, signal: "SIGTERM" }, log);
    assert.match(log, /\[Panel\] Run mode sandbox: a gateway in its container or machine is left running/);
    assert.ok(alive(listening.pid), `the gateway was stopped\n${log}`);
    assert.ok(await portAnswers(GATEWAY_PORT), "the gateway's port went");
  } finally {
    server?.kill();
    killGroupQuietly(gateway.pid);
    w.cleanup();
  }
});
