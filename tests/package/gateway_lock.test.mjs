// The road of a gateway package as its maker publishes it (`npm pack`, which leaves
// package-lock.json out) into the Debian package: scripts/package's lock step
// (packaging/make-gateway-lock.mjs) against a stand-in registry on loopback
// (tests/fakes/npm-registry.mjs), the lock usable by `npm ci` once bundled, nothing of the
// package run; and the name and description cpack gives a package with and without the
// gateway (packaging/cpack-project.cmake).
// Usage: node gateway_lock.test.mjs <scratch root> <cmake>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const source = join(dirname(fileURLToPath(import.meta.url)), "../..");
const lockMaker = join(source, "packaging/make-gateway-lock.mjs");
const bundler = join(source, "packaging/bundle-gateway.mjs");
const cmake = process.argv[3] ?? "cmake";
mkdirSync(process.argv[2], { recursive: true });
const scratch = mkdtempSync(join(process.argv[2], "gateway-lock-"));
const registryFolder = join(scratch, "registry");
const registryLog = join(scratch, "registry.log");
const marker = join(scratch, "a-script-ran");

// npm sees only the test's home, cache and configuration; never the real ones.
function npmEnv(registry) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_config_/i.test(name)));
  const home = join(scratch, "home");
  mkdirSync(join(scratch, "tmp"), { recursive: true });
  mkdirSync(home, { recursive: true });
  const userconfig = join(scratch, `npmrc-${registry.replace(/\W+/g, "-")}`);
  writeFileSync(userconfig, `registry=${registry}\n`);
  writeFileSync(join(scratch, "globalnpmrc"), "");
  return {
    ...env,
    HOME: home,
    TMPDIR: join(scratch, "tmp"),
    npm_config_userconfig: userconfig,
    npm_config_globalconfig: join(scratch, "globalnpmrc"),
    npm_config_cache: join(scratch, "npm-cache"),
    npm_config_fetch_retries: "0",
    npm_config_update_notifier: "false",
  };
}

function run(program, args, options = {}) {
  return spawnSync(program, args, { encoding: "utf8", ...options });
}

// A package folder of `files` (name → text) packed into `into` as `tar` does it for npm: package/...
function tarball(name, files, into) {
  const stage = join(scratch, `${name}-stage`);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(stage, "package", path)), { recursive: true });
    writeFileSync(join(stage, "package", path), text);
  }
  mkdirSync(into, { recursive: true });
  const file = join(into, `${name}.tgz`);
  assert.equal(run("tar", ["-czf", file, "-C", stage, "package"]).status, 0);
  return file;
}

// The gateway's package.json: one dependency, and scripts that would leave a mark if npm ran them.
const gatewayDescription = JSON.stringify({
  name: "drumvale",
  version: "2026.1.0",
  main: "dist/index.js",
  dependencies: { "fixture-dep": "^1.0.0" },
  scripts: Object.fromEntries(
    ["preinstall", "install", "postinstall", "prepare"].map((s) => [s, `node -e "require('fs').writeFileSync(${JSON.stringify(marker)}, '${s}')"`]),
  ),
});

let registry;
let registryProcess;
let packed;

before(async () => {
  tarball("fixture-dep-1.2.3", { "package.json": '{"name":"fixture-dep","version":"1.2.3","main":"index.js"}', "index.js": "module.exports = 1;\n" }, registryFolder);
  registryProcess = spawn(process.execPath, [join(source, "tests/fakes/npm-registry.mjs"), registryFolder], {
    env: { ...process.env, FAKE_NPM_REGISTRY_LOG: registryLog },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: registryProcess.stdout });
  registry = await new Promise((resolve, reject) => {
    lines.on("line", (line) => line.startsWith("npm-registry: ") && resolve(line.slice(14)));
    registryProcess.on("exit", () => reject(new Error("the registry stand-in ended")));
  });

  // The gateway package as its maker publishes it: `npm pack` of a folder with a lock file.
  const folder = join(scratch, "maker", "drumvale");
  mkdirSync(join(folder, "dist"), { recursive: true });
  writeFileSync(join(folder, "package.json"), gatewayDescription);
  writeFileSync(join(folder, "dist/index.js"), "// entry\n");
  writeFileSync(join(folder, "package-lock.json"), '{"name":"drumvale","lockfileVersion":3,"packages":{}}\n');
  const pack = run("npm", ["pack", "--ignore-scripts", "--pack-destination", join(scratch, "maker"), "--loglevel=error"], {
    cwd: folder,
    env: npmEnv(registry),
  });
  assert.equal(pack.status, 0, pack.stderr);
  packed = join(scratch, "maker", pack.stdout.trim().split("\n").pop());
  const members = run("tar", ["-tzf", packed]).stdout.split("\n");
  assert.ok(members.includes("package/package.json"), members.join(" "));
  assert.ok(!members.some((m) => /package-lock\.json|npm-shrinkwrap\.json/.test(m)), `npm pack kept a lock: ${members}`);
});

after(() => {
  registryProcess?.kill();
  rmSync(scratch, { recursive: true, force: true });
});

function requests() {
  return existsSync(registryLog) ? readFileSync(registryLog, "utf8").split("\n").filter(Boolean) : [];
}

test("a package npm pack made gets its lock from the configured registry, and npm ci installs from it", () => {
  const lock = join(scratch, "made/package-lock.json");
  const made = run(process.execPath, [lockMaker, packed, lock], { env: npmEnv(registry) });
  assert.equal(made.status, 0, made.stderr);
  assert.equal(made.stdout, "");
  // Our two lines only: no summary of npm's ("up to date in 1s").
  assert.deepEqual(made.stderr.trim().split("\n").map((line) => /^(make-gateway-lock: )?drumvale-/.test(line)), [true, true], made.stderr);
  assert.match(
    made.stderr,
    new RegExp(
      `drumvale-2026\\.1\\.0\\.tgz holds no lock file .*made ${lock.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} from the registry ` +
        `${registry.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} with \`npm install --package-lock-only --ignore-scripts --legacy-peer-deps\``,
    ),
  );
  const parsed = JSON.parse(readFileSync(lock, "utf8"));
  const dependency = parsed.packages["node_modules/fixture-dep"];
  assert.equal(dependency.version, "1.2.3");
  assert.equal(dependency.resolved, `${registry}fixture-dep/-/fixture-dep-1.2.3.tgz`);
  const bytes = readFileSync(join(registryFolder, "fixture-dep-1.2.3.tgz"));
  assert.equal(dependency.integrity, `sha512-${createHash("sha512").update(bytes).digest("base64")}`);
  assert.ok(requests().includes("/fixture-dep"), requests().join(" "));
  assert.ok(!existsSync(marker), `a script of the package ran: ${existsSync(marker) && readFileSync(marker, "utf8")}`);

  // Bundled as the install rules do, the first start's `npm ci` installs from that lock.
  const resources = join(scratch, "resources");
  const bundled = run(process.execPath, [bundler, resources, packed, "--lock", lock]);
  assert.equal(bundled.status, 0, bundled.stderr);
  const installed = run("npm", ["ci", "--omit=dev", "--ignore-scripts", "--legacy-peer-deps", "--no-audit", "--no-fund"], {
    cwd: join(resources, "drumvale/package"),
    env: npmEnv(registry),
  });
  assert.equal(installed.status, 0, installed.stderr);
  const dep = JSON.parse(readFileSync(join(resources, "drumvale/package/node_modules/fixture-dep/package.json"), "utf8"));
  assert.equal(dep.version, "1.2.3");
});

test("a package with its own lock file needs none: nothing is made, said or fetched", () => {
  const own = tarball("drumvale-own", { "package.json": gatewayDescription, "dist/index.js": "", "npm-shrinkwrap.json": "{}" }, join(scratch, "own"));
  const lock = join(scratch, "own/made.json");
  const before = requests().length;
  const made = run(process.execPath, [lockMaker, own, lock], { env: npmEnv(registry) });
  assert.equal(made.status, 0, made.stderr);
  assert.equal(made.stderr, "");
  assert.ok(!existsSync(lock));
  assert.equal(requests().length, before);
});

test("the package's own .npmrc does not choose the registry", () => {
  const steering = tarball(
    "drumvale-npmrc",
    { "package.json": gatewayDescription, "dist/index.js": "", ".npmrc": "registry=http://127.0.0.1:9/\n" },
    join(scratch, "npmrc"),
  );
  const lock = join(scratch, "npmrc/made.json");
  const made = run(process.execPath, [lockMaker, steering, lock], { env: npmEnv(registry) });
  assert.equal(made.status, 0, made.stderr);
  assert.equal(JSON.parse(readFileSync(lock, "utf8")).packages["node_modules/fixture-dep"].resolved.startsWith(registry), true);
});

test("without the registry the step fails and says how to name a lock file", () => {
  const lock = join(scratch, "offline/made.json");
  const made = run(process.execPath, [lockMaker, packed, lock], { env: npmEnv("http://127.0.0.1:9/") });
  assert.equal(made.status, 1, made.stderr);
  assert.match(made.stderr, /make-gateway-lock: .*holds no lock file, and `npm install --package-lock-only --ignore-scripts --legacy-peer-deps` could not make one from the registry http:\/\/127\.0\.0\.1:9\//);
  assert.match(made.stderr, /KESTRUN_GATEWAY_LOCK=<file>/);
  // No file named that is gone (npm's log lay in the step's scratch folder).
  assert.doesNotMatch(made.stderr, /A complete log of this run/);
  for (const [path] of made.stderr.matchAll(/\/[^\s:'"`]+\.log\b/g)) assert.ok(existsSync(path), `names ${path}, which is gone`);
  assert.ok(!existsSync(lock));
  assert.ok(!existsSync(marker));
});

// A loopback address where nothing listens (a port taken and let go again).
async function closedRegistry() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}/`;
}

// A registry that takes connections and never answers, as a network that drops them does.
async function silentRegistry() {
  const sockets = new Set();
  const server = createServer((socket) => sockets.add(socket));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const stop = () => {
    for (const socket of sockets) socket.destroy();
    server.close();
  };
  return { url: `http://127.0.0.1:${server.address().port}/`, stop };
}

// The lock step as a user runs it: npm's own retries (no fetch-retries=0), and a cache that
// already holds the dependency's description from the first test. Asynchronous, so that a
// stand-in registry in this process goes on serving meanwhile.
function makeLockAsUser(registry, lock, extraEnv = {}) {
  const env = { ...npmEnv(registry), ...extraEnv };
  delete env.npm_config_fetch_retries;
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [lockMaker, packed, lock], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.on("exit", (status) => resolve({ status, stderr, seconds: (Date.now() - started) / 1000 }));
  });
}

function assertAdviceAfterAnnouncement(made, registry) {
  assert.equal(made.status, 1, made.stderr);
  const announced = made.stderr.indexOf(`making one from the registry ${registry} with \`npm install --package-lock-only`);
  const advised = made.stderr.indexOf("KESTRUN_GATEWAY_LOCK=<file>");
  assert.ok(announced >= 0, `no line before asking the registry: ${made.stderr}`);
  assert.ok(advised > announced, `no advice after it: ${made.stderr}`);
  assert.match(made.stderr, /make-gateway-lock: .*holds no lock file, and .*could not make one from the registry/);
}

test("with the registry unreachable and a stale cache the step says what it does and advises in seconds", async () => {
  assert.ok(existsSync(join(scratch, "npm-cache")), "the first test filled the cache");
  const registry = await closedRegistry();
  const lock = join(scratch, "unreachable/made.json");
  const made = await makeLockAsUser(registry, lock);
  assertAdviceAfterAnnouncement(made, registry);
  assert.ok(made.seconds < 30, `the advice took ${made.seconds} s`);
  assert.ok(!existsSync(lock));
});

test("a registry that never answers is given up at the request limit, with the advice", { timeout: 60000 }, async () => {
  const silent = await silentRegistry();
  try {
    const lock = join(scratch, "silent/made.json");
    const made = await makeLockAsUser(silent.url, lock, { KESTRUN_GATEWAY_LOCK_PROBE_SECS: "2" });
    assertAdviceAfterAnnouncement(made, silent.url);
    assert.match(made.stderr, /did not answer within 2 s/);
    assert.ok(made.seconds < 30, `the advice took ${made.seconds} s`);
    assert.ok(!existsSync(lock));
  } finally {
    silent.stop();
  }
});

// What cpack reads from packaging/cpack-project.cmake, with the values CPackConfig.cmake sets first.
function packageIdentity(gateway) {
  const script = join(scratch, "identity.cmake");
  writeFileSync(
    script,
    `set(CPACK_PACKAGE_VERSION 1.0.19)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrun Drumvale Panel - AI Assistant Control Center")
set(CPACK_PACKAGE_DESCRIPTION "Installs the gateway.")
include(${join(source, "packaging/cpack-project.cmake")})
message("version=\${CPACK_DEBIAN_PACKAGE_VERSION}")
message("summary=\${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
string(REPLACE "\\n" "|" flat "\${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
message("description=\${flat}")
`,
  );
  const ran = run(cmake, ["-P", script], { env: { ...process.env, KESTRUN_GATEWAY_PACKAGE: gateway } });
  return { status: ran.status, ...Object.fromEntries(ran.stderr.split("\n").filter((l) => l.includes("=")).map((l) => l.split(/=(.*)/s).slice(0, 2))), stderr: ran.stderr };
}

test("a package with the gateway names it in its version and description; one without says it has none", () => {
  const without = packageIdentity("");
  assert.equal(without.status, 0, without.stderr);
  assert.equal(without.version, "", "the version stays the panel's: kestrun-panel_1.0.19_amd64.deb");
  assert.equal(without.summary, "Kestrun Drumvale Panel - AI Assistant Control Center (without the gateway)");
  assert.match(without.description, /^Installs the gateway\.\|\|This build carries no Drumvale gateway/);

  const withGateway = packageIdentity(packed);
  assert.equal(withGateway.status, 0, withGateway.stderr);
  assert.equal(withGateway.version, "1.0.19+drumvale2026.1.0");
  assert.equal(withGateway.summary, "Kestrun Drumvale Panel - AI Assistant Control Center (with Drumvale 2026.1.0)");
  assert.match(withGateway.description, /This build carries the Drumvale gateway 2026\.1\.0 \(its npm package\)/);

  const cases = [
    ["2026.2.0-beta.1", 0, "1.0.19+drumvale2026.2.0~beta.1"],
    ["2026.2.0+build.7", 0, "1.0.19+drumvale2026.2.0+build.7"],
    ["2026 2", 1, /cannot be part of the package's\s+version/],
    ["", 1, /names no\s+version/],
  ];
  for (const [version, status, expected] of cases) {
    const name = `identity-${version.replace(/\W+/g, "-")}`;
    const gateway = tarball(name, { "package.json": JSON.stringify({ name: "drumvale", version }) }, join(scratch, name));
    const identity = packageIdentity(gateway);
    assert.equal(identity.status, status, `${version}: ${identity.stderr}`);
    if (status === 0) assert.equal(identity.version, expected);
    else assert.match(identity.stderr, expected);
  }
});
