#!/usr/bin/env python3
"""The interface's folder rule (ui/scripts/check-layers.mjs) on scratch trees: imports down
the floors, within an area, of types alone up a floor, the store's imports of the areas'
slices, and the tests' imports of anything pass. An import up a floor or across one (also
as `export ... from` or `import()`), the store's import of an area's other files, a product
file's import of a test helper, and every circle of imports (within an area, through the
store, across three areas) fail, each named with file and line."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-layers.mjs"

FLOORS = ("Floors: `lib` → `store` → `features/account` → `features/gateway`, `features/window` → "
          "`features/deviceRegistration` → `features/messageBridge` → `App.tsx` → `main.tsx`\n")

GOOD = {
    "README.md": "# The interface\n\n" + FLOORS,
    "main.tsx": 'import { App } from "./App";\nimport "./styles.css";\nApp();\n',
    "App.tsx": 'import { useBridge } from "./features/messageBridge/useBridge";\n'
               'const page = () => import("./features/window/Window");\nexport function App() { return [useBridge, page]; }\n',
    "lib/hostBridge/invoke.ts": 'import type { GatewayCommands } from "../../features/gateway/gatewayCommands";\n'
                                "export function invoke(c: keyof GatewayCommands) { return c; }\n",
    "lib/errors/errorText.ts": 'import { invoke } from "../hostBridge/invoke";\nexport const errorText = invoke;\n',
    "store/appStore.ts": 'import { createGatewaySlice } from "../features/gateway/gatewaySlice";\n'
                         "export const useAppStore = createGatewaySlice;\n",
    "features/account/session.ts": 'import { useAppStore } from "../../store/appStore";\nexport const session = useAppStore;\n',
    "features/gateway/gatewaySlice.ts": 'import { invoke } from "../../lib/hostBridge/invoke";\n'
                                        'import type { AppState } from "../../store/appStore";\n'
                                        "export function createGatewaySlice(s?: AppState) { return [invoke, s]; }\n",
    "features/gateway/gatewayCommands.ts": 'import { session } from "../account/session";\n'
                                           "export interface GatewayCommands { start: number }\n"
                                           "export const isPortAlive = () => session;\n",
    "features/gateway/activeStreams.ts": "export const hasActiveStreams = () => false;\n",
    "features/gateway/autoRestart.ts": 'import { hasActiveStreams } from "./activeStreams";\nexport const tick = hasActiveStreams;\n',
    "features/window/Window.tsx": 'import { useAppStore } from "../../store/appStore";\nexport default useAppStore;\n',
    "features/deviceRegistration/registrations.ts": 'import { isPortAlive } from "../gateway/gatewayCommands";\n'
                                                    "export const registrations = isPortAlive;\n",
    "features/messageBridge/useBridge.ts": 'import { registrations } from "../deviceRegistration/registrations";\n'
                                           'import { hasActiveStreams } from "../gateway/activeStreams";\n'
                                           "export const useBridge = [registrations, hasActiveStreams];\n",
    "features/messageBridge/useBridge.test.ts": 'import { App } from "../../App";\nimport { fake } from "../../test/fakeHost";\n'
                                                "export const t = [App, fake];\n",
    "test/fakeHost.ts": 'import { useBridge } from "../features/messageBridge/useBridge";\nexport const fake = useBridge;\n',
}

CASES = [
    # (what is added, expected exit code, expected "file:line" of each problem)
    ({}, 0, []),
    # Up a floor, by import, re-export and import(); across one floor; the store into an
    # area's file that is no slice; a product file into the tests' helpers.
    ({"lib/errors/errorText.ts": 'import { session } from "../../features/account/session";\nexport const errorText = session;\n',
      "features/account/more.ts": 'export { tick } from "../gateway/autoRestart";\n',
      "features/account/lazy.ts": 'export const later = () => import("../../App");\n',
      "features/window/closing.ts": 'import { tick } from "../gateway/autoRestart";\nexport const closing = tick;\n',
      "store/more.ts": 'import { tick } from "../features/gateway/autoRestart";\nexport const more = tick;\n',
      "features/gateway/fromTests.ts": 'import { fake } from "../../test/fakeHost";\nexport const f = fake;\n'}, 1,
     ["src/features/account/lazy.ts:1", "src/features/account/more.ts:1", "src/features/gateway/fromTests.ts:1",
      "src/features/window/closing.ts:1", "src/lib/errors/errorText.ts:1", "src/store/more.ts:1"]),
    # The circle the interface once had: the gateway's auto-restart asking the bridge, the
    # bridge the device registration, the registration the gateway's commands.
    ({"features/gateway/autoRestart.ts": 'import { useBridge } from "../messageBridge/useBridge";\nexport const tick = useBridge;\n',
      "features/gateway/gatewayCommands.ts": GOOD["features/gateway/gatewayCommands.ts"] + 'import { tick } from "./autoRestart";\n'}, 1,
     ["src/features/deviceRegistration/registrations.ts", "src/features/gateway/autoRestart.ts:1"]),
    # Circles the floors let through: two files of one area, and a slice that reads the
    # store that joins it.
    ({"features/gateway/activeStreams.ts": 'import { tick } from "./autoRestart";\nexport const hasActiveStreams = () => tick;\n',
      "features/gateway/gatewaySlice.ts": 'import { useAppStore } from "../../store/appStore";\n'
                                          "export function createGatewaySlice() { return useAppStore; }\n"}, 1,
     ["src/features/gateway/activeStreams.ts", "src/features/gateway/gatewaySlice.ts"]),
]


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run(["node", str(CHECK), "src"], cwd=scratch, capture_output=True, text=True)
        return done.returncode, [line.split(": ")[0] for line in done.stdout.splitlines() if line.startswith("src/")]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
