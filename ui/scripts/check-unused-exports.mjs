#!/usr/bin/env node
// Checks that every name the interface's own code exports (ui/src) is used: imported by
// another file that is not a test, or used in its own file. An export only its tests
// import, or nothing at all, is dead code.
//
//   node ui/scripts/check-unused-exports.mjs [source folder, default: ui/src]
//
// Read with TypeScript's parser: `export` declarations (functions, classes, values, types,
// interfaces, enums), `export { a, b }` and `export default`. A name counts as used when a
// file that is not a test imports it by name, re-exports it by name, or takes the whole
// module (`import * as`, `export * as`, an import for its effects). A module re-exported with
// `export * from` is followed: a name imported from the re-exporting file is a use of the
// module that defines it. A module loaded with `import()` (a lazy chunk, a library fetched
// when needed) is followed to the names read from it: its `default`, and each export whose
// name the product reads as a member (`module.name`, `chain.name(...)`) or takes apart
// (`({ name }) => ...`, `const { name } = await load()`); a name read nowhere is dead, whichever
// variable held the module. Tests are the
// *.test.ts(x) and *.typecheck.ts files, the files under test/ and the tests' helpers
// (*TestKit, *TestSupport, testSupport, testHarness, fake*); their exports are not checked and
// their imports do not count. FOR_TESTS lists the few names kept for the tests on purpose.
// Entry files (main.tsx) export nothing anyone imports and are left out. Exits 1 with each
// unused export as "file:line: <name> is exported but nothing imports it (tests aside)".

import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { sources } from './sources.mjs';
import { typescript } from './typescript.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const srcDir = resolve(process.argv[2] ?? join(uiDir, 'src'));
const ts = typescript(uiDir, 'check-unused-exports.mjs');

const ENTRIES = new Set(['main.tsx']);
const isTest = (path) =>
  /\.(test|typecheck)\.tsx?$/.test(path) ||
  relative(srcDir, path).split(/[\\/]/).includes('test') ||
  /(TestKit|TestSupport|testSupport|testHarness)\.tsx?$/.test(path) ||
  /[\\/]fake[A-Z]\w*\.tsx?$/.test(path);
// Kept for the tests on purpose, by "file:name" under src/: the peer's side of a wire format
// the tests open the panel's output with, and seams the tests reset or replace.
const FOR_TESTS = new Set([
  'features/messageBridge/boxMessages.ts:decryptMessage', // the phone's side of a sealed message
  'features/messageBridge/forward/streamSealing.ts:openStreamChunk', // the phone's side of a sealed stream
  'features/account/chain/rpcNodes.ts:resetRpcNodeFailures', // the page-long failure list, emptied between tests
  'features/account/chain/chain.ts:setChainDeps', // the chain's nodes, clock and waits, replaced in tests
  'features/gateway/useGatewayAutoRestart.ts:setActiveStreamsProbe', // the open-streams probe, replaced in tests
]);

// The file an import names, or null for a package.
function target(from, specifier) {
  if (!specifier.startsWith('.')) return null;
  const base = resolve(dirname(from), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')];
  for (const c of candidates) if (existsSync(c) && statSync(c).isFile()) return c;
  return base.replace(/\.js$/, '.ts');
}

const exported = new Map(); // file -> [{ name, line }] of the names its own file does not use
const declared = new Map(); // file -> Set of every name it exports itself
const starSources = new Map(); // file -> files it re-exports with `export * from`
const loaded = new Set(); // files some product file loads with import()
const readAsMember = new Set(); // names the product reads as a member or takes apart
const used = new Map(); // file -> Set of names, or '*'
const markUsed = (file, name) => {
  if (!file) return;
  if (!used.has(file)) used.set(file, new Set());
  used.get(file).add(name);
};
const addTo = (map, key, value) => {
  if (!map.has(key)) map.set(key, []);
  map.get(key).push(value);
};
// The names a pattern takes apart (`{ a, b: c, ...rest }`), nested ones too.
const noteBindings = (pattern) => {
  for (const element of pattern.elements) {
    const key = element.propertyName ?? element.name;
    if (ts.isIdentifier(key) || ts.isStringLiteral(key)) readAsMember.add(key.text);
    if (ts.isObjectBindingPattern(element.name)) noteBindings(element.name);
  }
};
const hasExport = (node) => node.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword);
const hasDefault = (node) => node.modifiers?.some((m) => m.kind === ts.SyntaxKind.DefaultKeyword);

for (const path of sources(srcDir)) {
  const text = readFileSync(path, 'utf8');
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const test = isTest(path);
  const names = [];
  const mentions = new Map(); // identifier -> how often it appears in this file
  const lineOf = (node) => file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
  const visit = (node) => {
    if (ts.isIdentifier(node)) mentions.set(node.text, (mentions.get(node.text) ?? 0) + 1);
    // Imports and re-exports of other files.
    if (!test && (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier) {
      const from = target(path, node.moduleSpecifier.text);
      if (ts.isImportDeclaration(node)) {
        const clause = node.importClause;
        if (clause?.name) markUsed(from, 'default');
        const bindings = clause?.namedBindings;
        if (bindings && ts.isNamespaceImport(bindings)) markUsed(from, '*');
        if (bindings && ts.isNamedImports(bindings))
          for (const e of bindings.elements) markUsed(from, (e.propertyName ?? e.name).text);
        if (!clause) markUsed(from, '*'); // a module imported for its effects
      } else if (!node.exportClause) {
        addTo(starSources, path, from);
      } else if (ts.isNamespaceExport(node.exportClause)) {
        markUsed(from, '*');
      } else {
        for (const e of node.exportClause.elements) markUsed(from, (e.propertyName ?? e.name).text);
      }
    }
    if (!test && ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const [argument] = node.arguments;
      if (argument && ts.isStringLiteralLike(argument)) loaded.add(target(path, argument.text));
    }
    if (!test && ts.isPropertyAccessExpression(node)) readAsMember.add(node.name.text);
    if (!test && ts.isElementAccessExpression(node) && ts.isStringLiteralLike(node.argumentExpression))
      readAsMember.add(node.argumentExpression.text);
    if (!test && ts.isObjectBindingPattern(node) && !ts.isBindingElement(node.parent)) noteBindings(node);
    // This file's own exports.
    if (ts.isSourceFile(node.parent ?? {}) || node.parent === file) {
      if (hasExport(node)) {
        if (hasDefault(node)) names.push({ name: 'default', line: lineOf(node) });
        else if (ts.isVariableStatement(node))
          for (const d of node.declarationList.declarations) names.push({ name: d.name.getText(file), line: lineOf(d) });
        else if (node.name) names.push({ name: node.name.text, line: lineOf(node) });
      } else if (ts.isExportAssignment(node)) {
        names.push({ name: 'default', line: lineOf(node) });
      } else if (ts.isExportDeclaration(node) && !node.moduleSpecifier && node.exportClause && ts.isNamedExports(node.exportClause)) {
        for (const e of node.exportClause.elements) names.push({ name: e.name.text, line: lineOf(e) });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  // A name its own file uses is alive there (exported for a test, or for later).
  const unusedHere = names.filter(({ name }) => name === 'default' || (mentions.get(name) ?? 0) < 2);
  declared.set(path, new Set(names.map(({ name }) => name)));
  if (!test && !ENTRIES.has(relative(srcDir, path))) exported.set(path, unusedHere);
}

// Names asked of a file that re-exports with `export * from` are uses of the module that
// defines them; a file taken whole takes its re-exported modules whole.
const follow = (file, name, seen = new Set()) => {
  if (seen.has(file)) return;
  seen.add(file);
  for (const source of starSources.get(file) ?? []) {
    if (name !== '*' && !declared.get(source)?.has(name) && !starSources.has(source)) continue;
    markUsed(source, name);
    follow(source, name, seen);
  }
};
for (const [file, names] of [...used]) for (const name of [...names]) follow(file, name);
for (const file of loaded) {
  markUsed(file, 'default');
  for (const name of declared.get(file) ?? []) if (readAsMember.has(name)) markUsed(file, name);
}

const problems = [];
for (const [path, names] of exported) {
  const users = used.get(path) ?? new Set();
  if (users.has('*')) continue;
  for (const { name, line } of names)
    if (!users.has(name) && !FOR_TESTS.has(`${relative(srcDir, path).split('\\').join('/')}:${name}`))
      problems.push(`${relative(process.cwd(), path)}:${line}: ${name} is exported but nothing imports it (tests aside)`);
}

if (problems.length > 0) {
  for (const problem of problems.sort()) console.error(problem);
  console.error(`${problems.length} exported name(s) that nothing but tests would miss`);
  process.exit(1);
}
console.log('every exported interface name is used outside its tests');
