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
import { spawnSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { ownLockFile, packageFolder } from "./gateway-package.mjs";

// Resolved as the panel's first start installs (`npm ci --omit=dev --ignore-scripts
// --legacy-peer-deps`, src/install/npm_dependencies.cpp): peers are not added.
const NPM_ARGS = ["install", "--package-lock-only", "--ignore-scripts", "--legacy-peer-deps"];
const NPM_COMMAND = `npm ${NPM_ARGS.join(" ")}`;

class Failure extends Error {}

function fail(message) {
  throw new Failure(message);
}

// Runs npm in `folder` with its output on our standard error; `stdout: "pipe"` keeps it.
function npm(folder, args, stdout = 2) {
  return spawnSync("npm", args, {
    cwd: folder,
    encoding: "utf8",
    stdio: ["ignore", stdout, 2],
    env: { ...process.env, npm_config_update_notifier: "false", npm_config_fund: "false", npm_config_audit: "false" },
  });
}

function offlineAdvice(source) {
  return (
    `Without network access, make the lock file on a computer with it: unpack ${basename(source)}, run ` +
    `\`${NPM_COMMAND}\` in its package/ folder, and name the package-lock.json it makes with ` +
    "KESTRUN_GATEWAY_LOCK=<file> when you run scripts/package."
  );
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

  const config = npm(folder, ["config", "get", "registry"], "pipe");
  if (config.error) fail(`npm is needed to make the gateway package's lock file: ${config.error.message}. ${offlineAdvice(source)}`);
  const registry = config.stdout.trim() || "(npm's default)";

  const run = npm(folder, [...NPM_ARGS, "--no-audit", "--no-fund"]);
  const made = join(folder, "package-lock.json");
  if (run.error || run.status !== 0 || !existsSync(made)) {
    fail(
      `${source} holds no lock file, and \`${NPM_COMMAND}\` could not make one from the registry ${registry} ` +
        `(${run.error ? run.error.message : `status ${run.status}`}; npm's messages are above). ${offlineAdvice(source)}`,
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
