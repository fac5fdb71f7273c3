#!/usr/bin/env python3
"""The interface's unused-export check on scratch trees: names imported by other files (by
name, default, whole module, re-export, lazy chunk) and names used in their own file pass;
an export nothing imports, and one only a test imports, fail, naming file and line."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-unused-exports.mjs"

GOOD = {
    "main.tsx": 'import { App } from "./App";\nimport "./styles";\nApp();\n',
    "App.tsx": 'import Page, { usePage, type PageProps } from "./pages/Page";\nimport * as all from "./lib/all";\n'
               'export { shared } from "./lib/shared";\n'
               'const lazy = () => import("./pages/Lazy");\n'
               "export function App(p?: PageProps) { return [Page, usePage, all, lazy, p]; }\n",
    "styles.ts": "export const unusedButLoadedForEffects = 1;\n",
    "pages/Page.tsx": "export interface PageProps { a: number }\nexport function usePage() { return LIMIT; }\n"
                      "export const LIMIT = 3; // used here, exported for its test\n"
                      "export default function Page() { return null; }\n",
    "pages/Lazy.tsx": "export function LazyPage() { return null; }\n",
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
