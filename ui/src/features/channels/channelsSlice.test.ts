import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("refreshChannels", () => {
  it("keeps the previous list when a refresh fails", async () => {
    let fail = false;
    installMockHost({ list_channels: () => (fail ? Promise.reject("boom") : [{ id: "telegram" }]) });
    await useAppStore.getState().refreshChannels();
    fail = true;
    await useAppStore.getState().refreshChannels();
    expect(useAppStore.getState().channels).toEqual([{ id: "telegram" }]);
    expect(useAppStore.getState().channelsLoading).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to list channels:", "boom");
  });
});
