// The interface's TypeScript sources under a folder, declaration files aside: the one walk
// the code checks share.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

export function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.tsx?$/.test(entry.name) && !/\.d\.ts$/.test(entry.name)) yield path;
  }
}
