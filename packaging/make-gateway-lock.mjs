#!/usr/bin/env node
// Makes the lock file of a gateway package that holds none. `npm pack` never puts
// package-lock.json into the archive it makes, and the first start's `npm ci` cannot do
// without one, so scripts/package runs this before it builds:
//
//   node make-gateway-lock.mjs <gateway package .tgz or folder> <lock file to write>
//
// A package with its own package-lock.json or npm-shrinkwrap.json needs none: nothing is
// written and nothing is said. Otherwise the package is unpacked into a scratch folder and
// `npm install --package-lock-only --ignore-scripts --legacy-peer-deps` resolves its
// dependencies there from the registry npm is configured for (npm_config_registry,
// ~/.npmrc, ...): npm reads the registry's package descriptions only, installs nothing and
// runs none of the package's scripts. The lock is written to the file named and a line on
// standard error says so. Without network access it fails, saying how to make the lock
// elsewhere and name it with KESTRUN_GATEWAY_LOCK.
//
// It says what it does before it asks the registry, and a registry out of reach costs
// seconds, not npm's minutes of retries: one question first (`npm view` of a dependency,
// no retry, KESTRUN_GATEWAY_LOCK_PROBE_SECS, 15 s), then the resolution with few retries,
// a limit per request and a whole limit (KESTRUN_GATEWAY_LOCK_TIMEOUT_SECS, 600 s). npm
// uses a cache of its own in the scratch folder, so a stale cache neither answers for the
// registry nor makes npm wait on it.
import { spawnSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { ownLockFile, packageFolder } from "./gateway-package.mjs";

// Resolved as the panel's first start installs (`npm ci --omit=dev --ignore-scripts
// --legacy-peer-deps`, src/install/npm_dependencies.cpp): peers are not added.
const NPM_ARGS = ["install", "--package-lock-only", "--ignore-scripts", "--legacy-peer-deps"];
const NPM_COMMAND = `npm ${NPM_ARGS.join(" ")}`;

// How long the first question to the registry and the whole resolution may take.
const PROBE_SECONDS = secondsSetting("KESTRUN_GATEWAY_LOCK_PROBE_SECS", 15);
const RESOLVE_SECONDS = secondsSetting("KESTRUN_GATEWAY_LOCK_TIMEOUT_SECS", 600);

function secondsSetting(name, fallback) {
  const value = Number(process.env[name]);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

class Failure extends Error {}

function fail(message) {
  throw new Failure(message);
}

// npm's messages as the user reads them: without its pointer to a log file ("A complete log of
// this run can be found in: ..."), which lies in the scratch folder, gone once this ends.
function npmMessages(...texts) {
  const lines = texts.join("\n").split("\n").filter((line) => line.trim() && !/A complete log of this run can be found in/.test(line));
  return lines.length ? `${lines.join("\n")}\n` : "";
}

// Runs npm in `folder` with its output on our standard error; `stdout: "pipe"` keeps it.
// `limits` (the registry questions) are set over the user's own npm settings; `seconds`
// ends npm when it runs longer.
function npm(folder, args, { stdout = 2, stderr = 2, limits = {}, seconds } = {}) {
  return spawnSync("npm", args, {
    cwd: folder,
    encoding: "utf8",
    stdio: ["ignore", stdout, stderr],
    env: {
      ...process.env,
      npm_config_update_notifier: "false",
      npm_config_fund: "false",
      npm_config_audit: "false",
      ...limits,
    },
    ...(seconds ? { timeout: seconds * 1000, killSignal: "SIGKILL" } : {}),
  });
}

// npm's settings for asking the registry: a cache of our own (empty), fresh answers, and
// a time limit per request. `retries` 0 for the first question.
function registryLimits(cache, { retries, requestSeconds }) {
  return {
    npm_config_cache: cache,
    npm_config_prefer_online: "true",
    npm_config_prefer_offline: "false",
    npm_config_offline: "false",
    npm_config_fetch_retries: String(retries),
    npm_config_fetch_retry_mintimeout: "1000",
    npm_config_fetch_retry_maxtimeout: "5000",
    npm_config_fetch_timeout: String(Math.round(requestSeconds * 1000)),
  };
}

// The first dependency npm would fetch from a registry (a version range or tag, not a
// git, file, link or web address), or null when there is none.
function registryDependency(description) {
  for (const field of ["dependencies", "optionalDependencies"]) {
    for (const [name, spec] of Object.entries(description[field] ?? {})) {
      if (typeof spec === "string" && !/[:/]/.test(spec)) return name;
    }
  }
  return null;
}

// Why the registry cannot be asked, or null when it answered for `dependency`.
function registryTrouble(folder, dependency, cache) {
  const asked = npm(folder, ["view", dependency, "name"], {
    stdout: "pipe",
    stderr: "pipe",
    limits: registryLimits(cache, { retries: 0, requestSeconds: PROBE_SECONDS }),
    seconds: PROBE_SECONDS + 15,
  });
  process.stderr.write(npmMessages(asked.stderr ?? ""));
  const silent = `it did not answer within ${PROBE_SECONDS} s`;
  if (asked.error?.code === "ETIMEDOUT" || (!asked.error && asked.signal)) return silent;
  if (asked.error) return asked.error.message;
  if (asked.status === 0) return null;
  if (/network timeout|ETIMEDOUT/i.test(asked.stderr ?? "")) return silent;
  return `\`npm view ${dependency}\` ended with status ${asked.status}`;
}

function offlineAdvice(source) {
  return (
    `Without network access, make the lock file on a computer with it: unpack ${basename(source)}, run ` +
    `\`${NPM_COMMAND}\` in its package/ folder, and name the package-lock.json it makes with ` +
    "KESTRUN_GATEWAY_LOCK=<file> when you run scripts/package."
  );
}

function packageDescription(folder) {
  try {
    return JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
  } catch (error) {
    fail(`the gateway package's package.json cannot be read: ${error.message}`);
  }
}

function makeLock(source, target, scratch) {
  const unpacked = packageFolder(source, join(scratch, "unpacked"), fail);
  if (ownLockFile(unpacked)) return;
  if (!existsSync(join(unpacked, "package.json"))) fail(`${source}: the gateway package has no package.json`);

  // A copy of the package, so that a package folder given is left as it was; without an
  // .npmrc of its own (npm pack leaves it out), so that the package cannot choose the registry.
  const folder = join(scratch, "package");
  cpSync(unpacked, folder, { recursive: true, verbatimSymlinks: true });
  rmSync(join(folder, ".npmrc"), { force: true });

  const config = npm(folder, ["config", "get", "registry"], { stdout: "pipe" });
  if (config.error) fail(`npm is needed to make the gateway package's lock file: ${config.error.message}. ${offlineAdvice(source)}`);
  const registry = config.stdout.trim() || "(npm's default)";

  console.error(
    `make-gateway-lock: ${basename(source)} holds no lock file (npm pack leaves package-lock.json out): ` +
      `making one from the registry ${registry} with \`${NPM_COMMAND}\`...`,
  );
  const cache = join(scratch, "npm-cache");
  const dependency = registryDependency(packageDescription(folder));
  const trouble = dependency && registryTrouble(folder, dependency, cache);
  if (trouble) {
    fail(
      `${source} holds no lock file, and \`${NPM_COMMAND}\` could not make one from the registry ${registry} ` +
        `(it cannot be reached: ${trouble}; npm's messages are above). ${offlineAdvice(source)}`,
    );
  }

  // npm's words are kept for a failure; a lock made is said in one line of ours, without its
  // summary ("up to date in 6s").
  const run = npm(folder, [...NPM_ARGS, "--no-audit", "--no-fund"], {
    stdout: "pipe",
    stderr: "pipe",
    limits: registryLimits(cache, { retries: 2, requestSeconds: 60 }),
    seconds: RESOLVE_SECONDS,
  });
  const made = join(folder, "package-lock.json");
  if (run.error || run.signal || run.status !== 0 || !existsSync(made)) {
    process.stderr.write(npmMessages(run.stderr ?? "", run.stdout ?? ""));
    const why = run.error?.code === "ETIMEDOUT" || (!run.error && run.signal)
      ? `it ran past ${RESOLVE_SECONDS} s and was ended; KESTRUN_GATEWAY_LOCK_TIMEOUT_SECS gives it longer`
      : run.error ? run.error.message : `status ${run.status}`;
    fail(
      `${source} holds no lock file, and \`${NPM_COMMAND}\` could not make one from the registry ${registry} ` +
        `(${why}; npm's messages are above). ${offlineAdvice(source)}`,
    );
  }
  try {
    JSON.parse(readFileSync(made, "utf8"));
  } catch (error) {
    fail(`the lock file npm made is not JSON: ${error.message}`);
  }
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(made, target);
  console.error(
    `${basename(source)} holds no lock file (npm pack leaves package-lock.json out): made ${target} from the ` +
      `registry ${registry} with \`${NPM_COMMAND}\` (no script of the package ran).`,
  );
}

const [source, target, ...rest] = process.argv.slice(2);
if (!source || !target || rest.length) {
  console.error("usage: make-gateway-lock.mjs <gateway package .tgz or folder> <lock file to write>");
  process.exit(2);
}
const scratch = mkdtempSync(join(tmpdir(), "gateway-lock-"));
mkdirSync(join(scratch, "unpacked"));
try {
  makeLock(resolve(source), resolve(target), scratch);
} catch (error) {
  if (!(error instanceof Failure)) throw error;
  console.error(`make-gateway-lock: ${error.message}`);
  process.exitCode = 1;
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
