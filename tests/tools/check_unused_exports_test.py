#!/usr/bin/env python3
"""The interface's unused-export check on scratch trees: names imported by other files (by
name, default, whole module, re-export, lazy chunk) and names used in their own file pass;
an export nothing imports, and one only a test imports, fail, naming file and line. A
module re-exported with `export *` and one loaded with `import()` are followed to the names
actually used: a dead export behind either fails, whatever takes the module."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-unused-exports.mjs"

GOOD = {
    "main.tsx": 'import { App } from "./App";\nimport "./styles";\nApp();\n',
    "App.tsx": 'import Page, { usePage, type PageProps } from "./pages/Page";\nimport * as all from "./lib/all";\n'
               'export { shared } from "./lib/shared";\nimport { translate, languageStore } from "./i18n";\n'
               'const lazy = () => import("./pages/Lazy");\n'
               'const wiring = () => import("./lib/wiring").then(({ createWiring }) => createWiring());\n'
               'const loadChain = () => import("./chain/chain");\n'
               "async function balance() { const chain = await loadChain(); return chain.readBalance(); }\n"
               "export function App(p?: PageProps) { return [Page, usePage, all, lazy, wiring, balance, translate, languageStore, p]; }\n",
    "i18n/index.ts": 'export * from "./languages";\nexport * from "./store";\n',
    "i18n/languages.ts": "export function translate(key: string) { return key; }\n",
    "i18n/store.ts": "export const languageStore = {};\n",
    "lib/wiring.ts": "export function createWiring() { return 1; }\n",
    "chain/chain.ts": "export function readBalance() { return 0; }\n",
    "styles.ts": "export const unusedButLoadedForEffects = 1;\n",
    "pages/Page.tsx": "export interface PageProps { a: number }\nexport function usePage() { return LIMIT; }\n"
                      "export const LIMIT = 3; // used here, exported for its test\n"
                      "export default function Page() { return null; }\n",
    "pages/Lazy.tsx": "export default function LazyPage() { return null; }\n",
    "lib/all.ts": "export const one = 1;\nexport const two = 2;\n",
    "lib/shared.ts": "export const shared = 1;\n",
    "pages/Page.test.tsx": 'import { LIMIT } from "./Page";\nexport const fromTest = LIMIT;\n',
    "test/mockHost.ts": "export function installMockHost() {}\n",
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"components/frame/EmptyFrame.tsx": "export function EmptyFrame() { return null; }\n",
      "pages/Page.tsx": GOOD["pages/Page.tsx"] + "\nexport async function checkAlive() { return true; }\n",
      "pages/Page.test.tsx": 'import { LIMIT, checkAlive } from "./Page";\nexport const fromTest = [LIMIT, checkAlive];\n',
      "lib/keys.ts": "export type Unused = number;\nexport const used = 1;\n",
      "lib/shared.ts": 'export const shared = 1;\nimport { used } from "./keys";\nexport const alsoUnread = used;\n'}, 1,
     ["src/components/frame/EmptyFrame.tsx:1: EmptyFrame is exported but nothing imports it (tests aside)",
      "src/lib/keys.ts:1: Unused is exported but nothing imports it (tests aside)",
      "src/lib/shared.ts:3: alsoUnread is exported but nothing imports it (tests aside)",
      "src/pages/Page.tsx:6: checkAlive is exported but nothing imports it (tests aside)"]),
    # Behind `export *`: a dead export of a re-exported module, one only a test takes through
    # the re-exporting file.
    ({"i18n/languages.ts": "export function translate(key: string) { return key; }\n"
                           "export function deadTranslate(key: string) { return key; }\n"
                           "export const TESTED = 1;\n",
      "i18n/languages.test.ts": 'import { TESTED } from "./index";\nexport const t = TESTED;\n'}, 1,
     ["src/i18n/languages.ts:2: deadTranslate is exported but nothing imports it (tests aside)",
      "src/i18n/languages.ts:3: TESTED is exported but nothing imports it (tests aside)"]),
    # Behind `import()`: names nobody reads from the loaded module, whichever variable held it,
    # and one only a test reads.
    ({"chain/chain.ts": "export function readBalance() { return 0; }\nexport function deadRead() { return 1; }\n"
                        "export function setChainNodes() {}\n",
      "chain/chain.test.ts": 'import("./chain").then((m) => m.setChainNodes());\n',
      "lib/wiring.ts": "export function createWiring() { return 1; }\nexport const WIRING_LIMIT = 2;\n"}, 1,
     ["src/chain/chain.ts:2: deadRead is exported but nothing imports it (tests aside)",
      "src/chain/chain.ts:3: setChainNodes is exported but nothing imports it (tests aside)",
      "src/lib/wiring.ts:2: WIRING_LIMIT is exported but nothing imports it (tests aside)"]),
]


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run(["node", str(CHECK), "src"], cwd=scratch, capture_output=True, text=True)
        lines = [line for line in done.stderr.splitlines() if ": " in line and "exported but" in line]
        return done.returncode, lines


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
