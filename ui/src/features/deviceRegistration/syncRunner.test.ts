import { describe, expect, it } from "vitest";
import { createSyncRunner } from "./syncRunner";

describe("createSyncRunner", () => {
  it("runs one at a time and folds triggers during a run into one more run", async () => {
    const releases: Array<() => void> = [];
    let running = 0;
    let most = 0;
    let runs = 0;
    const trigger = createSyncRunner(() => {
      runs++;
      running++;
      most = Math.max(most, running);
      return new Promise<void>((resolve) => releases.push(() => (running--, resolve())));
    });
    const first = trigger();
    const second = trigger();
    const third = trigger();
    expect(second).toBe(third);
    releases[0]();
    await first;
    await Promise.resolve();
    expect(runs).toBe(2);
    releases[1]();
    await second;
    expect(runs).toBe(2);
    expect(most).toBe(1);
    void trigger();
    expect(runs).toBe(3);
  });

  it("keeps going after a failed run", async () => {
    let runs = 0;
    const trigger = createSyncRunner(async () => {
      runs++;
      throw new Error("boom");
    });
    await trigger();
    await trigger();
    expect(runs).toBe(2);
  });
});
