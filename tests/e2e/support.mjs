// Shared by the end-to-end tests: a scratch home, the panel started on its loopback
// transport, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createServer } from "node:net";
import { createInterface } from "node:readline";

const require = createRequire(import.meta.url);

export function scratch(root) {
  mkdirSync(root, { recursive: true });
  const dir = mkdtempSync(join(root, "e2e-"));
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    TMPDIR: join(dir, "tmp"),
    XDG_DATA_HOME: join(dir, "home/.local/share"),
    XDG_CONFIG_HOME: join(dir, "home/.config"),
    XDG_CACHE_HOME: join(dir, "home/.cache"),
    XDG_RUNTIME_DIR: join(dir, "run"),
  };
  for (const d of [env.HOME, env.TMPDIR, env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR])
    mkdirSync(d, { recursive: true, mode: 0o700 });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { dir, env, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// Sets the switches of a fake gateway's scenario file in one rename: the gateway reads the
// file at any moment, and a file caught half-written reads as no switches at all.
export function writeScenario(file, switches) {
  writeFileSync(`${file}.next`, JSON.stringify(switches));
  renameSync(`${file}.next`, file);
}

// Starts `panel --run --serve-ui` in a process group of its own and resolves with
// {child, url, base, key, exited, kill}; `kill` ends the group and lets go of its output,
// so nothing the panel started keeps the test running. `launch` may give other arguments
// and a wrapper command ([program, ...arguments] put before the panel), and `readyMs` how
// long the address may take (20 s by default).
export function startPanel(panel, env, launch = {}) {
  return new Promise((resolve, reject) => {
    const [program, ...args] = [...(launch.wrap ?? []), panel, ...(launch.args ?? ["--run", "--serve-ui"])];
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "inherit"], detached: true });
    const kill = () => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      child.stdout.destroy();
    };
    const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
    const timer = setTimeout(() => reject(new Error("panel did not print its address")), launch.readyMs ?? 20000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      // The Windows build's console ends its lines with CR LF.
      const m = /^ui-server: (http:\/\/127\.0\.0\.1:(\d+))\/#key=([0-9a-f]+)\r?$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ child, url: `${m[1]}/#key=${m[3]}`, base: m[1], key: m[3], exited, kill });
    });
    child.on("error", reject);
  });
}

// `options` are further playwright launch options (for example the browser's `locale`).
export async function launchChromium(profileDir, options = {}) {
  const { chromium } = require(process.env.KESTRUN_PLAYWRIGHT ?? "playwright-core");
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.KESTRUN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    ...options,
  });
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms))),
  ]);
}

// Asks `probe` every `everyMs` until it answers something truthy, which it resolves with;
// after `ms` it rejects with "timed out: {what}" and asks no more, so nothing keeps
// polling once a test has failed.
export async function poll(what, probe, ms, everyMs = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await withTimeout(Promise.resolve().then(probe), Math.max(1, deadline - Date.now()), what);
    if (value) return value;
    if (Date.now() + everyMs > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Names the step a test is at; a test stuck for `limitMs` prints that step, runs
// `onStuck` (to end its children) and exits, so the failure says where it hung.
export function stageGuard(limitMs, onStuck = () => {}) {
  let stage = "start";
  const timer = setTimeout(() => {
    console.error(`stuck for ${limitMs} ms at: ${stage}`);
    try {
      onStuck();
    } finally {
      process.exit(1);
    }
  }, limitMs);
  timer.unref();
  return {
    mark: (name) => {
      stage = name;
    },
    done: () => clearTimeout(timer),
  };
}

// Starts the fake service (`server.js` of tests/fakes/fake-service) on a free port with its
// record in `dir`; resolves with {url, record, kill}.
export function startFakeService(serverJs, dir) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, FAKE_SVC_PORT: "0", FAKE_SVC_RECORD: join(dir, "service.jsonl") };
    const child = spawn(process.execPath, [serverJs], { env, stdio: ["ignore", "pipe", "inherit"] });
    const timer = setTimeout(() => reject(new Error("fake service did not start")), 60000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ url: m[1], record: env.FAKE_SVC_RECORD, kill: () => child.kill("SIGTERM") });
    });
    child.on("error", reject);
  });
}

// A loopback port free at the moment, for a panel that must keep its origin across restarts.
export const freePort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// Starts the fake download host (`program`) serving `site`, its port and request log in
// `dir`; resolves with {url, kill}.
export function startDownloadHost(program, site, dir) {
  const portFile = join(dir, "download-port");
  const child = spawn(program, [site, portFile, join(dir, "downloads.log")], { stdio: "inherit" });
  let failed = null;
  child.on("error", (error) => (failed = error));
  const kill = () => child.kill("SIGKILL");
  return poll("the download host's port", () => {
    if (failed) throw failed;
    return existsSync(portFile) && { url: `http://127.0.0.1:${readFileSync(portFile, "utf8").trim()}`, kill };
  }, 10000, 50).catch((error) => {
    kill();
    throw error;
  });
}

// Signs the page in as `address` with a token the fake service issues, in English; the
// next load of the page opens on the main page.
export async function signInThroughStorage(page, serviceUrl, address) {
  const answer = await fetch(`${serviceUrl}/_fake/token`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ wallet_address: address, exp: Math.floor(Date.now() / 1000) + 3600 }),
  });
  const { token } = await answer.json();
  await page.evaluate(
    ([a, t]) => {
      localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "en" }, version: 0 }));
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: a, publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", t);
    },
    [address, token],
  );
}

// The words of the panel's terminal the notices on reaching it name (set into their
// translated texts by ui/src/features/window/panelAddressText.tsx).
export const TERMINAL_WORDS = { lineStart: "ui-server:", keyMark: "#key=", serveCommand: "kestrun-panel --serve-ui" };

// Such a notice's text as the page shows it: the terminal's words in place of their
// placeholders.
export const withTerminalWords = (text) => text.replace(/\{(\w+)\}/g, (whole, name) => TERMINAL_WORDS[name] ?? whole);
