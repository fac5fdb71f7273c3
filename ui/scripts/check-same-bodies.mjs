#!/usr/bin/env node
// Checks that no body of the interface's own code (ui/src) is written twice: two functions
// whose bodies are the same words (comments and spacing aside, parameters named by their
// place) of at least BODY_WORDS words fail, whatever their names, in one file or two. A
// helper copied under a new name, or under its own name into another module, shows up here;
// shorter bodies (a one-line return, a setter) any two places may share. Read: function
// declarations, methods, and the functions given to a name (`const f = () => ...`,
// `{ f: () => ... }`); tests and their helpers (as check-unused-exports.mjs tells them) are
// left out.
//
//   node ui/scripts/check-same-bodies.mjs [source folder, default: ui/src]
//
// Exits 1 with each copy as "<names> have one body" and its places "file:line".

import { readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { sources } from './sources.mjs';
import { typescript } from './typescript.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const srcDir = resolve(process.argv[2] ?? join(uiDir, 'src'));
const ts = typescript(uiDir, 'check-same-bodies.mjs');

const BODY_WORDS = 12;
const isTest = (path) =>
  /\.(test|typecheck)\.tsx?$/.test(path) ||
  relative(srcDir, path).split(/[\\/]/).includes('test') ||
  /(TestKit|TestSupport|testSupport|testHarness)\.tsx?$/.test(path) ||
  /[\\/]fake[A-Z]\w*\.tsx?$/.test(path);

// The name a function goes by: its own, or the variable or property it is given to.
function nameOf(node) {
  if ((ts.isFunctionDeclaration(node) || ts.isMethodDeclaration(node)) && node.name) return node.name.getText();
  if ((ts.isArrowFunction(node) || ts.isFunctionExpression(node)) && node.parent) {
    const holder = node.parent;
    if ((ts.isVariableDeclaration(holder) || ts.isPropertyAssignment(holder)) && holder.initializer === node)
      return holder.name.getText();
  }
  return null;
}

// The body's words, each parameter named by its place.
function bodyWords(node, file) {
  const places = new Map();
  node.parameters.forEach((p, i) => {
    if (ts.isIdentifier(p.name)) places.set(p.name.text, `$${i}`);
  });
  const scanner = ts.createScanner(ts.ScriptTarget.Latest, true, file.languageVariant, node.body.getText(file));
  const words = [];
  for (let kind = scanner.scan(); kind !== ts.SyntaxKind.EndOfFileToken; kind = scanner.scan()) {
    const text = scanner.getTokenText();
    words.push(places.get(text) ?? text);
  }
  // An arrow's expression is the body that returns it.
  return ts.isBlock(node.body) ? words : ['{', 'return', ...words, ';', '}'];
}

const byBody = new Map(); // words -> [{ name, place }]
for (const path of sources(srcDir)) {
  if (isTest(path)) continue;
  const text = readFileSync(path, 'utf8');
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const visit = (node) => {
    const name = ts.isFunctionLike(node) && node.body ? nameOf(node) : null;
    if (name) {
      const words = bodyWords(node, file);
      if (words.length >= BODY_WORDS) {
        const key = words.join(' ');
        const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
        if (!byBody.has(key)) byBody.set(key, []);
        byBody.get(key).push({ name, place: `${relative(process.cwd(), path)}:${line}` });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}

const problems = [];
for (const copies of byBody.values()) {
  if (copies.length < 2) continue;
  const names = [...new Set(copies.map((c) => c.name))].sort().join(', ');
  problems.push(`${names} have one body\n${copies.map((c) => `    ${c.place}`).sort().join('\n')}`);
}

if (problems.length > 0) {
  for (const problem of problems.sort()) console.error(problem);
  console.error(`${problems.length} interface bodies are written more than once`);
  process.exit(1);
}
console.log('no interface body is written twice');
