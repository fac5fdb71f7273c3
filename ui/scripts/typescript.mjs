// The TypeScript compiler the code checks read the sources with: the interface's own, from
// its packages (ui/node_modules: `npm ci` in ui/, or scripts/build-ui, installs them). Where
// they are missing, the check says so and exits 2 instead of failing on a missing module.
import { createRequire } from 'node:module';
import { join } from 'node:path';

export function typescript(uiDir, check) {
  try {
    return createRequire(join(uiDir, 'package.json'))('typescript');
  } catch (error) {
    if (error?.code !== 'MODULE_NOT_FOUND') throw error;
    console.error(`${check}: the interface's packages are missing (no typescript in ui/node_modules); ` +
      'install them first: (cd ui && npm ci)');
    process.exit(2);
  }
}
