import { describe, expect, it } from "vitest";
import { completesStrip, reduceStrip, rowState, type StripAction, type StripRow } from "./installStrip";

const ev = (payload: unknown, running = false): StripAction => ({ kind: "progress", payload, running });
const step = (s: string, progress: number, completed?: boolean, error?: string | null) => ({
  step: s,
  progress,
  message: `${s} ${progress}`,
  ...(completed === undefined ? {} : { completed }),
  ...(error === undefined ? {} : { error }),
});

// The strip as "id:state" words, "" when empty.
const view = (rows: StripRow[]) => rows.map((r) => `${r.id}:${rowState(r)}`).join(" ");
const run = (actions: StripAction[]) => actions.reduce(reduceStrip, [] as StripRow[]);

describe("install strip", () => {
  it.each<[string, StripAction[], string]>([
    ["a first drumvale event: runtime done, package active, configuration pending",
      [ev(step("drumvale", 10, false))], "node:done drumvale:active config:pending"],
    ["nodejs marks the runtime row", [ev(step("nodejs", 50, false))], "node:active drumvale:pending config:pending"],
    ["a first configuration event shows both earlier rows done",
      [ev(step("config", 90, false))], "node:done drumvale:done config:active"],
    ["a payload without completed is active", [ev({ step: "node", progress: 10 })], "node:active drumvale:pending config:pending"],
    ["completed at 100 without error is done",
      [ev(step("node", 10, false)), ev(step("node", 100, true)), ev(step("drumvale", 10, false))],
      "node:done drumvale:active config:pending"],
    ["completed below 100 is neither done nor active", [ev(step("drumvale", 60, true))], "node:done drumvale:pending config:pending"],
    ["an error row is failed, not spinning or checked",
      [ev(step("drumvale", 10, false)), ev(step("drumvale", 100, true, "npm failed"))], "node:done drumvale:failed config:pending"],
    ["a null error counts as none", [ev(step("drumvale", 100, true, null))], "node:done drumvale:done config:pending"],
    ["later rows keep their values when an earlier one reports",
      [ev(step("config", 90, false)), ev(step("node", 100, true))], "node:done drumvale:done config:active"],
    ["steps of other installers change nothing",
      [ev(step("drumvale", 40, false)), ...["docker", "dependencies", "installing", "doc-tools", "qmd", "channels"].map((s) => ev(step(s, 70, false)))],
      "node:done drumvale:active config:pending"],
    ["payloads without a known step or not objects change nothing",
      [ev(step("node", 10, false)), ev(null), ev("drumvale"), ev({ progress: 50 }), ev({ step: 7 })], "node:active drumvale:pending config:pending"],
    ["events while the gateway runs are ignored", [ev(step("drumvale", 10, false), true)], ""],
    ["the gateway running empties the strip", [ev(step("drumvale", 10, false)), { kind: "running" }], ""],
    ["a start that ends without the gateway running empties the strip", [ev(step("drumvale", 100, true, "boom")), { kind: "startEnded" }], ""],
    ["the timer after the configuration row empties the strip", [ev(step("config", 100, true)), { kind: "clear" }], ""],
  ])("%s", (_, actions, expected) => {
    expect(view(run(actions))).toBe(expected);
  });

  it("keeps the row's message, progress and error text", () => {
    const rows = run([ev(step("drumvale", 100, true, "npm failed"))]);
    expect(rows[1]).toMatchObject({ id: "drumvale", message: "drumvale 100", progress: 100, error: "npm failed" });
  });

  it("hands back the same rows when nothing changes, so the page does not render again", () => {
    const rows = run([ev(step("node", 10, false))]);
    expect(reduceStrip(rows, ev(step("docker", 70, false)))).toBe(rows);
    const empty: StripRow[] = [];
    expect(reduceStrip(empty, { kind: "running" })).toBe(empty);
  });

  it.each<[string, StripAction, boolean]>([
    ["configuration completed at 100", ev(step("config", 100, true)), true],
    ["configuration completed with an error", ev(step("config", 100, true, "bad")), false],
    ["configuration at 90", ev(step("config", 90, true)), false],
    ["another row completed", ev(step("drumvale", 100, true)), false],
    ["configuration while running", ev(step("config", 100, true), true), false],
  ])("the 2-s clear follows: %s → %s", (_, action, expected) => {
    expect(completesStrip(action)).toBe(expected);
  });
});
