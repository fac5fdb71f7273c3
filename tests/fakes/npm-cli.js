// Stands in for npm's entry script of the private runtime. It records how it was run
// (one JSON line per run: argv, working directory, PATH, its own path and the node that
// runs it) to $FAKE_NPM_LOG, and behaves as $FAKE_NPM_CONTROL says, per npm command:
//   { "ci":      { "exit": 1, "stderr": "...", "create": ["dotenv", ...], "hang": true,
//                  "pidFile": "/path" },
//     "rebuild": { ... } }
// "create" replaces node_modules as `npm ci` does and puts the named packages in it;
// "hang" starts a grandchild that shares our output and never ends, writes
// "<own pid> <grandchild pid>" to pidFile, and never ends either.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const command = args[0] || '';
const controlFile = process.env.FAKE_NPM_CONTROL;
const control = controlFile && fs.existsSync(controlFile) ? JSON.parse(fs.readFileSync(controlFile, 'utf8')) : {};
const behaviour = control[command] || {};

if (process.env.FAKE_NPM_LOG) {
  const entry = { argv: args, cwd: process.cwd(), path: process.env.PATH || '', script: __filename, node: process.execPath };
  fs.appendFileSync(process.env.FAKE_NPM_LOG, JSON.stringify(entry) + '\n');
}

if (Array.isArray(behaviour.create)) {
  if (command === 'ci') fs.rmSync('node_modules', { recursive: true, force: true });
  for (const name of behaviour.create) {
    fs.mkdirSync(path.join('node_modules', name), { recursive: true });
    fs.writeFileSync(path.join('node_modules', name, 'package.json'), JSON.stringify({ name }));
  }
}

if (behaviour.stderr) process.stderr.write(behaviour.stderr);

if (behaviour.hang) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (behaviour.pidFile) fs.writeFileSync(behaviour.pidFile, `${process.pid} ${child.pid}`);
  setInterval(() => {}, 1000);
} else {
  process.exitCode = behaviour.exit || 0;
}
