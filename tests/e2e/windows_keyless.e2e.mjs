// The Windows build of the panel under Wine answers its commands without keys: every
// such command of the command list is classified in windows_keyless_commands.mjs, and
// each one classified to run is called through the loopback transport and must answer
// in time with a value of its listed kind and what its row expects.
// Usage: node windows_keyless.e2e.mjs <wine-run.sh> <kestrun-panel.exe> <command_list.json> <scratch root>
//        <the Wine prefix's drive_c/users>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { request } from "node:http";
import { basename, join } from "node:path";
import { test } from "node:test";
import { freePort, scratch, startPanel, withTimeout } from "./support.mjs";
import { keylessCommands } from "./windows_keyless_commands.mjs";

const [wineRun, panel, commandList, scratchRoot, wineUsers] = process.argv.slice(2);
const listed = JSON.parse(readFileSync(commandList, "utf8"));

// How long one command may take under Wine.
const CALL_LIMIT_MS = 30000;

// A child's end, whatever its code.
const ran = (child) => new Promise((resolve, reject) => child.on("exit", resolve).on("error", reject));

// Wine shows the Unix file system as drive Z:.
const windowsPath = (path) => `Z:${path.replaceAll("/", "\\")}`;

// Whether `value` is of the result kind the command list gives.
function ofListedKind(kind, value) {
  const object = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  if (kind === "null") return value === null;
  if (kind === "bool") return typeof value === "boolean";
  if (kind === "text") return typeof value === "string";
  if (kind === "text or null") return value === null || typeof value === "string";
  if (kind === "integer") return Number.isInteger(value) && value >= 0;
  if (kind === "u16") return Number.isInteger(value) && value >= 0 && value <= 65535;
  if (kind === "RunMode word") return ["native", "sandbox", "container"].includes(value);
  if (kind === "JSON value") return value !== undefined;
  if (kind.startsWith("list of ")) return Array.isArray(value);
  if (kind.endsWith(" or null")) return value === null || object(value);
  return object(value);
}

// One call through the loopback transport, as the page makes it; its JSON answer.
function call(server, cmd) {
  const url = new URL("/__bridge/invoke", server.base);
  const headers = { "Content-Type": "application/json", "X-Kestrun-Key": server.key, "X-Kestrun-Command": cmd };
  return new Promise((resolve, reject) => {
    const req = request({ host: url.hostname, port: url.port, path: url.pathname, method: "POST", headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (piece) => (text += piece));
      res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify({ cmd, args: {} }));
  });
}

test("every command without keys is classified once", () => {
  const keyless = listed.filter((c) => c.keys.length === 0).map((c) => c.name).sort();
  assert.deepEqual(Object.keys(keylessCommands).sort(), keyless);
  for (const [name, row] of Object.entries(keylessCommands)) {
    assert.equal(Object.keys(row).length, 1, name);
    assert.ok(row.run ? typeof row.run === "object" : typeof row.notRun === "string" && row.notRun, name);
  }
});

test("the Windows panel under Wine answers its commands without keys", async () => {
  const env = scratch(scratchRoot);
  // Wine's known folders ignore HOME: the profile is C:\users\<user name>, the name taken
  // from USER. A user of the test's own, whose profile folder is a link to the scratch
  // home, keeps everything the commands write in the scratch (the panel's log and Wine's
  // registry stay in the prefix, as for every test under Wine).
  const user = `kestrun-${basename(env.dir)}`;
  const profile = join(wineUsers, user);
  let server;
  try {
    if (!existsSync(wineUsers)) await ran(spawn(wineRun, ["cmd", "/c", "exit"], { stdio: "ignore" }));
    symlinkSync(env.env.HOME, profile);
    const resources = join(env.dir, "resources");  // bundled resources: none
    mkdirSync(resources);
    const panelEnv = {
      ...env.env,
      USER: user,
      LOGNAME: user,
      KESTRUN_RESOURCE_DIR: windowsPath(resources),
      KESTRUN_CHINA_NETWORK_PROBE_URL: `http://127.0.0.1:${await freePort()}/`,  // nothing listens there
    };
    server = await startPanel(panel, panelEnv, { wrap: [wineRun], readyMs: 120000 });
    const invoke = (cmd) => call(server, cmd);
    const home = `C:\\users\\${user}`;
    const places = { home, state: `${home}\\.drumvale`, localData: `${home}\\AppData\\Local` };

    const kinds = Object.fromEntries(listed.map((c) => [c.name, c.result]));
    const rows = Object.entries(keylessCommands).filter(([, row]) => row.run);
    // Rows that write run after every row that reads.
    rows.sort(([, a], [, b]) => Number(Boolean(a.run.writes)) - Number(Boolean(b.run.writes)));
    const failures = [];
    const times = [];
    const answers = {};
    for (const [name, { run }] of rows) {
      const started = Date.now();
      try {
        const answer = await withTimeout(invoke(name), CALL_LIMIT_MS, name);
        times.push([name, Date.now() - started]);
        if (run.error !== undefined || run.errorPrefix !== undefined) {
          assert.equal(answer.ok, false, JSON.stringify(answer));
          if (run.error !== undefined) assert.equal(answer.error, run.error);
          else assert.ok(answer.error.startsWith(run.errorPrefix), answer.error);
          continue;
        }
        assert.equal(answer.ok, true, JSON.stringify(answer));
        assert.ok(ofListedKind(kinds[name], answer.value), `not a ${kinds[name]}: ${JSON.stringify(answer.value)}`);
        answers[name] = answer.value;
        if ("value" in run) assert.deepEqual(answer.value, run.value);
        run.check?.(answer.value, places, answers);
      } catch (error) {
        failures.push(`${name}: ${error.message}`);
      }
    }
    times.sort((a, b) => b[1] - a[1]);
    console.log(`ran ${rows.length} commands; slowest: ${times.slice(0, 3).map(([n, ms]) => `${n} ${ms} ms`).join(", ")}`);
    assert.deepEqual(failures, []);

    await invoke("plugin:window|destroy");
    const end = await withTimeout(server.exited, 60000, "panel exit");
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    server?.kill();
    rmSync(profile, { force: true });  // the link only
    env.cleanup();
  }
});
