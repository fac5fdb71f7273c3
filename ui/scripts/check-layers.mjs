#!/usr/bin/env node
// Checks that the interface's areas (ui/src) import each other one way, down the floors, and
// that no module takes part in a circle of imports.
//
//   node ui/scripts/check-layers.mjs [source folder, default: ui/src]
//
// The floors are read from the line of the source folder's README.md that starts with
// "Floors:", bottom first, separated by "→"; areas on one floor are separated by commas and
// may not import each other. An area is `lib`, `i18n`, `components`, `store`, each
// `features/<name>`, or a file at the top (`App.tsx`, `main.tsx`). A file may import its own
// area and the areas below it; STORE_JOINS is the one way up: the store joins the areas'
// slices into one state. Each import against the order is printed as
// "file:line: <area> may not import <other area> (<what>)".
//
// Only what runs counts: `import`, `export ... from`, `import()` and an import for its
// effects. Imports of types alone (`import type`, `export type`, or every name marked `type`)
// leave nothing in the built page, and the typed maps that join the areas (the command map,
// the store's state) are written with them, so they are left out. Tests (*.test.ts(x),
// *.typecheck.ts, files under test/ and the tests' helpers, named as check-unused-exports.mjs
// names them) may import anything, and no product file may import them.
//
// Then every import that runs is followed file by file: a module that reaches itself again
// is printed as "file: <a> → <b> → ... → <a> is a circle of imports" (once per circle).
// Exits 1 when anything is printed.

import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { sources } from './sources.mjs';
import { typescript } from './typescript.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const srcDir = resolve(process.argv[2] ?? join(uiDir, 'src'));
const ts = typescript(uiDir, 'check-layers.mjs');

// The store is built from every area's slice and every area reads it: it may import the
// slices (`features/<name>/<name>Slice.ts`), a step up past its floor.
const STORE_JOINS = /^features\/[^/]+\/\w+Slice\.ts$/;

const isTest = (path) =>
  /\.(test|typecheck)\.tsx?$/.test(path) ||
  path.split('/').includes('test') ||
  /(TestKit|TestSupport|testSupport|testHarness)\.tsx?$/.test(path) ||
  /(^|\/)fake[A-Z]\w*\.tsx?$/.test(path);

// The file an import names (relative to the source folder), or null for a package or a file
// that is no module of ours (a style sheet).
function target(from, specifier) {
  if (!specifier.startsWith('.')) return null;
  const base = resolve(dirname(from), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')];
  for (const c of candidates) if (existsSync(c) && statSync(c).isFile() && /\.tsx?$/.test(c)) return relative(srcDir, c).split('\\').join('/');
  return null;
}

function areaOf(file) {
  const parts = file.split('/');
  if (parts.length === 1) return file;
  return parts[0] === 'features' ? `features/${parts[1]}` : parts[0];
}

function typeOnly(node) {
  if (ts.isExportDeclaration(node)) return node.isTypeOnly;
  const clause = node.importClause;
  if (!clause) return false; // an import for its effects
  if (clause.isTypeOnly) return true;
  const bindings = clause.namedBindings;
  return !clause.name && bindings && ts.isNamedImports(bindings) && bindings.elements.length > 0 &&
    bindings.elements.every((e) => e.isTypeOnly);
}

// Each import that runs, as { line, specifier }.
function importsOf(path) {
  const text = readFileSync(path, 'utf8');
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found = [];
  const visit = (node) => {
    const add = (literal) => found.push({ line: file.getLineAndCharacterOfPosition(literal.getStart()).line + 1, specifier: literal.text });
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && !typeOnly(node)) add(node.moduleSpecifier);
    if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && node.arguments[0] && ts.isStringLiteral(node.arguments[0])) add(node.arguments[0]);
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}

function readFloors() {
  const readme = join(srcDir, 'README.md');
  const line = existsSync(readme) && readFileSync(readme, 'utf8').split('\n').find((l) => l.startsWith('Floors:'));
  if (!line) throw new Error(`${readme}: no line starting with "Floors:"`);
  const floor = new Map();
  line.slice('Floors:'.length).split('→').forEach((names, i) => {
    for (const name of names.split(',')) floor.set(name.trim().replace(/`/g, ''), i);
  });
  return floor;
}

function layerProblem(floor, from, to) {
  const a = areaOf(from);
  const b = areaOf(to);
  if (a === b) return null;
  if (isTest(to)) return `${a} may not import the tests' ${to}`;
  if (a === 'store' && STORE_JOINS.test(to)) return null;
  if (!floor.has(a)) return `${a} is on no floor of README.md`;
  if (!floor.has(b)) return `${a} may not import ${b} (on no floor of README.md)`;
  if (floor.get(b) < floor.get(a)) return null;
  return `${a} may not import ${b} (${floor.get(b) === floor.get(a) ? 'the same floor' : 'a higher floor'})`;
}

// The circles of the graph, each once, as lists of files (Tarjan's strongly connected parts).
function circles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next); low.set(v, next); next += 1;
    stack.push(v); onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const part = [];
    let w;
    do { w = stack.pop(); onStack.delete(w); part.push(w); } while (w !== v);
    if (part.length > 1 || (graph.get(v) ?? new Set()).has(v)) found.push(part);
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return found;
}

// One road around a circle's files, from its first file back to it.
function road(part, graph) {
  const members = new Set(part);
  const start = [...part].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of [...(graph.get(v) ?? [])].sort()) {
      if (!members.has(w)) continue;
      if (w === start) {
        const steps = [start];
        for (let u = v; u !== start; u = previous.get(u)) steps.splice(1, 0, u);
        return [...steps, start];
      }
      if (!previous.has(w)) { previous.set(w, v); queue.push(w); }
    }
  }
  return [start, start];
}

function main() {
  const floor = readFloors();
  const problems = [];
  const graph = new Map();
  for (const path of sources(srcDir)) {
    const file = relative(srcDir, path).split('\\').join('/');
    if (isTest(file)) continue;
    graph.set(file, new Set());
    for (const { line, specifier } of importsOf(path)) {
      const to = target(path, specifier);
      if (!to) continue;
      graph.get(file).add(to);
      const problem = layerProblem(floor, file, to);
      if (problem) problems.push(`src/${file}:${line}: ${problem} ("${specifier}")`);
    }
  }
  for (const part of circles(graph)) {
    problems.push(`src/${[...part].sort()[0]}: ${road(part, graph).join(' → ')} is a circle of imports`);
  }
  for (const p of problems.sort()) console.log(p);
  if (problems.length) {
    console.error(`${problems.length} problem(s) with imports between the interface's areas (ui/scripts/check-layers.mjs)`);
    process.exit(1);
  }
  console.log("every import of the interface goes down its floors, and none goes round");
}

main();
