#!/usr/bin/env node
// Checks that no function of the interface's own code (ui/src, tests left out) runs past
// 100 lines, so a component or hook still reads on one screen or two.
//
//   node ui/scripts/check-function-length.mjs [source folder, default: ui/src]
//
// Counted: function declarations and expressions, arrow functions and methods, from the
// line of their start to the line of their end. Exits 1 with each function over the limit.

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { typescript } from './typescript.mjs';

const LIMIT = 100;
const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const srcDir = resolve(process.argv[2] ?? join(uiDir, 'src'));
const ts = typescript(uiDir, 'check-function-length.mjs');

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'test') yield* sources(path);
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
      yield path;
    }
  }
}

function nameOf(node) {
  if (node.name) return node.name.getText();
  const parent = node.parent;
  if (parent && ts.isVariableDeclaration(parent)) return parent.name.getText();
  if (parent && ts.isPropertyAssignment(parent)) return parent.name.getText();
  return '(anonymous)';
}

const problems = [];
for (const path of sources(srcDir)) {
  const file = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true);
  const visit = (node) => {
    if (ts.isFunctionLike(node) && node.body) {
      const first = file.getLineAndCharacterOfPosition(node.getStart(file)).line;
      const last = file.getLineAndCharacterOfPosition(node.getEnd()).line;
      const lines = last - first + 1;
      if (lines > LIMIT) problems.push(`${relative(dirname(srcDir), path)}:${first + 1}: ${nameOf(node)} has ${lines} lines (at most ${LIMIT})`);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}

if (problems.length > 0) {
  for (const problem of problems) console.error(problem);
  process.exit(1);
}
console.log(`no interface function runs past ${LIMIT} lines`);
