import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueueFlusher } from "./queueFlush";
import { forwardToGatewayStreaming } from "./streamingForward";
import { inboxMessage, makeWorld } from "./testHarness";
import { BACKGROUND_ACK_TEXT, QUEUE_NOTICE_TEXT } from "./texts";
import { forwardWaits } from "./waits";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the forward's waits from the page settings", () => {
  it.each([
    ["1000", "250", { firstContentMs: 1000, queueProbeMs: 250 }],
    [" 1500 ", "5000", { firstContentMs: 1500, queueProbeMs: 5000 }],
    ["", "", { firstContentMs: 30000, queueProbeMs: 5000 }],
    ["0", "-5", { firstContentMs: 30000, queueProbeMs: 5000 }],
    ["1e3", "2.5", { firstContentMs: 30000, queueProbeMs: 5000 }],
    ["soon", "99999999999999999999", { firstContentMs: 30000, queueProbeMs: 5000 }],
  ])("first content %j, probe %j", (first, probe, expected) => {
    expect(forwardWaits({ BRIDGE_FIRST_CONTENT_WAIT_MS: first, BRIDGE_QUEUE_PROBE_MS: probe })).toEqual(expected);
  });

  it("a shortened first-content wait acknowledges at its end, not before", async () => {
    const w = makeWorld({ waits: { firstContentMs: 1000, queueProbeMs: 5000 } });
    void forwardToGatewayStreaming(w.forwarder, inboxMessage("m1"));
    await vi.advanceTimersByTimeAsync(999);
    expect(w.responses()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.responses()).toEqual([BACKGROUND_ACK_TEXT]);
    expect(w.forwarder.tasks.get("m1")?.status).toBe("background");
  });

  it("a shortened probe finds the gateway running at its period", async () => {
    const w = makeWorld({ gatewayDown: true, waits: { firstContentMs: 30000, queueProbeMs: 300 } });
    const flusher = new QueueFlusher(w.forwarder);
    w.forwarder.onQueued = () => flusher.watch();
    await forwardToGatewayStreaming(w.forwarder, inboxMessage("q1"));
    expect(w.responses()).toEqual([QUEUE_NOTICE_TEXT]);
    w.setAlive(true);
    await vi.advanceTimersByTimeAsync(299);
    expect(w.plains).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.plains).toHaveLength(1);
    flusher.stop();
  });
});
