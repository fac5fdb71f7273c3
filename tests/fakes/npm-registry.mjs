// Stands in for an npm registry on loopback. It serves the packages whose archives (.tgz
// as `npm pack` makes them, package/package.json inside) lie in a folder: the package's
// description at /<name> (the "packument" npm reads: its versions, each with the archive's
// address, SHA-1 and SHA-512 integrity) and each archive at /<name>/-/<file>. Anything
// else is 404. Prints "npm-registry: http://127.0.0.1:<port>/" once it listens, and
// appends the path of every request to $FAKE_NPM_REGISTRY_LOG, one per line.
// Usage: node npm-registry.mjs <folder of .tgz files>
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { appendFileSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

const folder = process.argv[2];
if (!folder) {
  console.error("usage: npm-registry.mjs <folder of .tgz files>");
  process.exit(2);
}

// name → { version → { description, file, bytes } }
function readPackages() {
  const packages = new Map();
  for (const file of readdirSync(folder).filter((f) => f.endsWith(".tgz"))) {
    const bytes = readFileSync(join(folder, file));
    const tar = spawnSync("tar", ["-xOzf", join(folder, file), "package/package.json"], { encoding: "utf8" });
    if (tar.status !== 0) throw new Error(`${file}: no package/package.json`);
    const description = JSON.parse(tar.stdout);
    if (!packages.has(description.name)) packages.set(description.name, new Map());
    packages.get(description.name).set(description.version, { description, file, bytes });
  }
  return packages;
}

function packument(name, versions, base) {
  const entries = {};
  let latest = null;
  for (const [version, { description, file, bytes }] of versions) {
    entries[version] = {
      ...description,
      _id: `${name}@${version}`,
      dist: {
        tarball: `${base}${name}/-/${file}`,
        shasum: createHash("sha1").update(bytes).digest("hex"),
        integrity: `sha512-${createHash("sha512").update(bytes).digest("base64")}`,
      },
    };
    latest = version;
  }
  return { _id: name, name, "dist-tags": { latest }, versions: entries };
}

const packages = readPackages();
const server = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url, "http://registry").pathname);
  if (process.env.FAKE_NPM_REGISTRY_LOG) appendFileSync(process.env.FAKE_NPM_REGISTRY_LOG, `${path}\n`);
  const base = `http://127.0.0.1:${server.address().port}/`;
  const archive = /^\/(.+)\/-\/([^/]+\.tgz)$/.exec(path);
  if (archive && packages.has(archive[1])) {
    for (const { file, bytes } of packages.get(archive[1]).values()) {
      if (file !== archive[2]) continue;
      response.writeHead(200, { "content-type": "application/octet-stream", "content-length": bytes.length });
      response.end(bytes);
      return;
    }
  }
  const name = path.slice(1);
  if (packages.has(name)) {
    const body = JSON.stringify(packument(name, packages.get(name), base));
    response.writeHead(200, { "content-type": "application/json" });
    response.end(body);
    return;
  }
  response.writeHead(404, { "content-type": "application/json" });
  response.end('{"error":"Not found"}');
});
server.listen(0, "127.0.0.1", () => {
  console.log(`npm-registry: http://127.0.0.1:${server.address().port}/`);
});
