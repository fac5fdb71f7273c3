// The packaged resources as packaging/bundle-gateway.mjs lays them out from a gateway
// package: the lock file the first start's `npm ci` gets, the manifest, and the packages it
// refuses (with a reason, leaving nothing half made).
// Usage: node bundle_gateway.test.mjs <scratch root>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const source = join(dirname(fileURLToPath(import.meta.url)), "../..");
const bundler = join(source, "packaging/bundle-gateway.mjs");
const nodeRelease = /kBundledNodeVersion\s*=\s*"([^"]+)"/.exec(readFileSync(join(source, "src/install/node_runtime.h"), "utf8"))[1];
mkdirSync(process.argv[2], { recursive: true });
const scratch = mkdtempSync(join(process.argv[2], "bundle-gateway-"));

const LOCK = '{"lockfileVersion":3,"from":"package-lock"}\n';
const SHRINKWRAP = '{"lockfileVersion":3,"from":"shrinkwrap"}\n';
const GIVEN = '{"lockfileVersion":3,"from":"given"}\n';

// A package archive made as npm pack makes one (package/...), from `files`: name → text,
// or { link: target }.
function archive(name, files, top = "package") {
  const stage = join(scratch, `${name}-stage`);
  for (const [path, content] of Object.entries(files)) {
    const file = join(stage, top, path);
    mkdirSync(dirname(file), { recursive: true });
    if (typeof content === "string") writeFileSync(file, content);
    else symlinkSync(content.link, file);
  }
  const tgz = join(scratch, `${name}.tgz`);
  const tar = spawnSync("tar", ["-czf", tgz, "-C", stage, top]);
  assert.equal(tar.status, 0);
  return tgz;
}

const gateway = { "package.json": '{"name":"drumvale","version":"2026.3.1"}', "dist/index.js": "// entry\n" };

const cases = [
  ["its own package-lock.json", { ...gateway, "package-lock.json": LOCK, "npm-shrinkwrap.json": SHRINKWRAP }, [], LOCK],
  ["its npm-shrinkwrap.json, which npm pack keeps", { ...gateway, "npm-shrinkwrap.json": SHRINKWRAP }, [], SHRINKWRAP],
  ["the lock file named, over the package's own", { ...gateway, "npm-shrinkwrap.json": SHRINKWRAP }, ["--lock", "GIVEN"], GIVEN],
  ["no lock file", gateway, [], /neither package-lock\.json nor npm-shrinkwrap\.json.*KESTRUN_GATEWAY_LOCK/],
  ["no entry script", { "package.json": gateway["package.json"], "package-lock.json": LOCK }, [], /no dist\/index\.js/],
  ["an entry script that is a link", { ...gateway, "dist/index.js": { link: "main.js" }, "dist/main.js": "", "package-lock.json": LOCK }, [], /no dist\/index\.js/],
  ["no version", { ...gateway, "package.json": '{"name":"drumvale"}', "package-lock.json": LOCK }, [], /names no version/],
];

for (const [what, files, extra, expected] of cases) {
  test(`a gateway package with ${what}`, () => {
    const name = what.replace(/\W+/g, "-");
    const dir = join(scratch, `${name}-resources`);
    // What the resources held before: a stale package file goes, the rest stays.
    mkdirSync(join(dir, "drumvale/package"), { recursive: true });
    writeFileSync(join(dir, "drumvale/package/stale.js"), "old");
    mkdirSync(join(dir, "drumvale-skills"), { recursive: true });
    writeFileSync(join(dir, "drumvale-skills/SKILL.md"), "kept");
    const given = join(scratch, `${name}-lock.json`);
    writeFileSync(given, GIVEN);
    const args = extra.map((a) => (a === "GIVEN" ? given : a));
    const run = spawnSync(process.execPath, [bundler, dir, archive(name, files), "--created-at", "2026-03-01T00:00:00Z", ...args], {
      encoding: "utf8",
    });
    if (expected instanceof RegExp) {
      assert.equal(run.status, 1, run.stderr);
      assert.match(run.stderr, expected);
      assert.ok(!existsSync(join(dir, "manifest.json")), "a refused package left a manifest");
      return;
    }
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readFileSync(join(dir, "drumvale/package/package-lock.json"), "utf8"), expected);
    assert.equal(readFileSync(join(dir, "drumvale/package/dist/index.js"), "utf8"), "// entry\n");
    assert.ok(!existsSync(join(dir, "drumvale/package/stale.js")));
    assert.equal(readFileSync(join(dir, "drumvale-skills/SKILL.md"), "utf8"), "kept");
    assert.deepEqual(JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8")), {
      version: "2026.3.1",
      created_at: "2026-03-01T00:00:00Z",
      node_version: nodeRelease,
      node_download: null,
      contents: {
        node: { "linux-x64": `node-v${nodeRelease}-linux-x64.tar.gz` },
        drumvale: { package: "drumvale/package", entry: "dist/index.js" },
        docker: { image: "drumvale:local", compose: "docker-compose.yml" },
      },
    });
  });
}

test("an archive that is no npm package is refused", () => {
  const run = spawnSync(process.execPath, [bundler, join(scratch, "other"), archive("other", gateway, "drumvale-2026.3.1")], { encoding: "utf8" });
  assert.equal(run.status, 1);
  assert.match(run.stderr, /holds no package\/ folder/);
});

test.after(() => rmSync(scratch, { recursive: true, force: true }));
