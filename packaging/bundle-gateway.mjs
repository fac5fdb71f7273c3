#!/usr/bin/env node
// Lays out the panel's packaged resources around the gateway's npm package:
//   <dir>/manifest.json               the bundle's manifest (src/install/manifest.h)
//   <dir>/drumvale/package/           the gateway package, with its lock file package-lock.json
// Used by the Debian package's install rules (packaging/package.cmake) and by the tests'
// fixture (tests/fakes/packaged-resources/make-packaged-resources).
//
//   node bundle-gateway.mjs <dir> <gateway package> [--lock FILE] [--created-at TEXT]
//
// The gateway package is a .tgz as `npm pack` makes it (package/package.json,
// package/dist/index.js, ...) or such a package folder unpacked. `npm ci`, which installs
// its dependencies at the first start, needs a lock file: the package's own
// package-lock.json, else its npm-shrinkwrap.json (which `npm pack` keeps), else the one
// named by --lock (--lock wins over both). --created-at sets the manifest's created_at
// (default: now, UTC); a new value makes installed panels install the package afresh.
// Other files of <dir> are left alone; drumvale/package/ is replaced whole.
import {
  chmodSync, copyFileSync, cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  statSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ownLockFile, packageFolder } from "./gateway-package.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function usage(message) {
  if (message) console.error(`bundle-gateway: ${message}`);
  console.error("usage: bundle-gateway.mjs <dir> <gateway package .tgz or folder> [--lock FILE] [--created-at TEXT]");
  process.exit(2);
}

function fail(message) {
  console.error(`bundle-gateway: ${message}`);
  process.exit(1);
}

function parseArguments(argv) {
  const positional = [];
  const options = { lock: null, createdAt: null };
  for (let i = 0; i < argv.length; i++) {
    const word = argv[i];
    if (word === "--lock" || word === "--created-at") {
      if (i + 1 >= argv.length) usage(`${word} needs a value`);
      options[word === "--lock" ? "lock" : "createdAt"] = argv[++i];
    } else if (word.startsWith("--")) {
      usage(`unknown option: ${word}`);
    } else {
      positional.push(word);
    }
  }
  if (positional.length !== 2) usage();
  return { dir: resolve(positional[0]), source: resolve(positional[1]), ...options };
}

// The Node.js release the panel installs, from the one place the panel's code names it.
function nodeRelease() {
  const header = readFileSync(join(here, "../src/install/node_runtime.h"), "utf8");
  const match = /kBundledNodeVersion\s*=\s*"([^"]+)"/.exec(header);
  if (!match) fail("src/install/node_runtime.h names no kBundledNodeVersion");
  return match[1];
}

// The package's description; the panel runs dist/index.js, and copies no links, so the
// entry must be a plain file.
function checkedDescription(folder, source) {
  const description = join(folder, "package.json");
  if (!existsSync(description)) fail(`${source}: the gateway package has no package.json`);
  let parsed;
  try {
    parsed = JSON.parse(readFileSync(description, "utf8"));
  } catch (error) {
    fail(`${source}: package.json is not JSON: ${error.message}`);
  }
  if (typeof parsed !== "object" || parsed === null || typeof parsed.version !== "string" || !parsed.version) {
    fail(`${source}: package.json names no version`);
  }
  const entry = join(folder, "dist/index.js");
  if (!existsSync(entry) || !lstatSync(entry).isFile()) {
    fail(`${source}: the gateway package has no dist/index.js (the entry the panel runs)`);
  }
  return parsed;
}

function lockFile(folder, given, source) {
  if (given) {
    if (!existsSync(given) || !statSync(given).isFile()) fail(`the lock file ${given} does not exist`);
    return resolve(given);
  }
  const own = ownLockFile(folder);
  if (own) return own;
  fail(
    `${source}: the gateway package holds neither package-lock.json nor npm-shrinkwrap.json, ` +
      "which the first start's `npm ci` needs; name a lock file with --lock (KESTRUN_GATEWAY_LOCK=<file> for " +
      "scripts/package, which makes one itself when none is named: packaging/make-gateway-lock.mjs)",
  );
}

// Folders and files readable by everyone, writable by the owner; executables stay so.
function normaliseModes(path) {
  const info = lstatSync(path);
  if (info.isSymbolicLink()) return;
  if (info.isDirectory()) {
    chmodSync(path, 0o755);
    for (const name of readdirSync(path)) normaliseModes(join(path, name));
  } else {
    chmodSync(path, info.mode & 0o100 ? 0o755 : 0o644);
  }
}

function manifest(version, createdAt, node) {
  return {
    version,
    created_at: createdAt,
    node_version: node,
    node_download: null,
    contents: {
      node: { "linux-x64": `node-v${node}-linux-x64.tar.gz` },
      drumvale: { package: "drumvale/package", entry: "dist/index.js" },
      docker: { image: "drumvale:local", compose: "docker-compose.yml" },
    },
  };
}

const args = parseArguments(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "bundle-gateway-"));
try {
  const folder = packageFolder(args.source, scratch, fail);
  const description = checkedDescription(folder, args.source);
  const lock = lockFile(folder, args.lock, args.source);
  const createdAt = args.createdAt ?? new Date().toISOString().replace(/\.\d+Z$/, "Z");

  const target = join(args.dir, "drumvale/package");
  if (folder === target || folder.startsWith(`${target}/`) || target.startsWith(`${folder}/`)) {
    fail(`${args.source} overlaps the folder it would be copied to`);
  }
  rmSync(target, { recursive: true, force: true });
  mkdirSync(dirname(target), { recursive: true });
  cpSync(folder, target, { recursive: true, verbatimSymlinks: true });
  if (lock !== join(folder, "package-lock.json")) copyFileSync(lock, join(target, "package-lock.json"));
  normaliseModes(join(args.dir, "drumvale"));
  writeFileSync(join(args.dir, "manifest.json"), `${JSON.stringify(manifest(description.version, createdAt, nodeRelease()), null, 2)}\n`);
  chmodSync(join(args.dir, "manifest.json"), 0o644);
  chmodSync(args.dir, 0o755);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
