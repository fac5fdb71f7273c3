// The gateway's npm package as its maker publishes it, shared by bundle-gateway.mjs and
// make-gateway-lock.mjs: a .tgz as `npm pack` makes it (package/package.json, ...) or such
// a package folder unpacked.
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, statSync } from "node:fs";
import { join } from "node:path";

// The lock files `npm ci` reads, in the order it prefers them (npm pack keeps only the second).
export const LOCK_FILE_NAMES = ["package-lock.json", "npm-shrinkwrap.json"];

// The package folder: the given folder, or the package/ folder of the archive unpacked into
// `scratch`. GNU tar refuses absolute member names and ones leading out with "..".
// `fail(message)` does not return.
export function packageFolder(source, scratch, fail) {
  if (!existsSync(source)) fail(`${source} does not exist`);
  if (statSync(source).isDirectory()) return source;
  const tar = spawnSync("tar", ["-xf", source, "-C", scratch, "--no-same-owner", "--no-same-permissions"], {
    encoding: "utf8",
  });
  if (tar.error || tar.status !== 0) fail(`cannot unpack ${source}: ${tar.error?.message ?? tar.stderr.trim()}`);
  const folder = join(scratch, "package");
  if (!existsSync(folder) || !lstatSync(folder).isDirectory()) {
    fail(`${source} is not an npm package archive: it holds no package/ folder`);
  }
  return folder;
}

// The package's own lock file, or null.
export function ownLockFile(folder) {
  for (const name of LOCK_FILE_NAMES) {
    if (existsSync(join(folder, name))) return join(folder, name);
  }
  return null;
}
