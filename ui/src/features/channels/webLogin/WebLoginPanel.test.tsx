import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installMockHost, type Handler } from "../../../test/mockHost";
import { useAppStore } from "../../../store/appStore";
import { ChannelLoginDialog } from "../ChannelLoginDialog";
import { PROBE_LIMIT_MS } from "./useWebLogin";
import { authOk, challenge, flush, FakeSocket, LOGIN_HANDLERS, quietConsole } from "./webLoginTestKit";

let sockets: StubSocket[];
class StubSocket extends FakeSocket {
  constructor(readonly url: string) {
    super();
    sockets.push(this);
  }
}

function open(handlers: Record<string, Handler> = {}) {
  const host = installMockHost({ ...LOGIN_HANDLERS, get_gateway_status: () => ({ running: true }), ...handlers });
  render(<ChannelLoginDialog channel="whatsapp" onClose={() => {}} />);
  return host;
}
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = (name: string | RegExp) => act(async () => void fireEvent.click(button(name)));

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  sockets = [];
  vi.stubGlobal("WebSocket", StubSocket);
  useAppStore.setState(useAppStore.getInitialState(), true);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the QR and pairing panel", () => {
  it("checks the gateway first and starts once it answers", async () => {
    open();
    expect(sockets[0].url).toBe("ws://127.0.0.1:18789");
    expect(button(/Checking/)).toHaveProperty("disabled", false);
    sockets[0].fire("open");
    expect(button("Start QR Login")).toBeTruthy();
    expect(screen.queryByText("Gateway service is not running. Start it first.")).toBeNull();
  });

  it("shows the not-running notice after 3 s of silence; Start Gateway goes through the store", async () => {
    const start = vi.fn(async () => {});
    useAppStore.setState({ startGateway: start });
    open();
    await flush(PROBE_LIMIT_MS);
    expect(screen.getByText("Gateway service is not running. Start it first.")).toBeTruthy();
    expect(button("Start QR Login")).toHaveProperty("disabled", true);
    await click("Start Gateway");
    expect(start).toHaveBeenCalledTimes(1);
  });

  it("asks for a number before a pairing and shows the code in two halves", async () => {
    open();
    sockets[0].fire("open");
    fireEvent.click(button("Pairing Code"));
    expect(button("Pairing Code").getAttribute("aria-pressed")).toBe("true");
    expect(button("Get Pairing Code")).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText("Phone number"), { target: { value: "8613800138000" } });
    await click("Get Pairing Code");
    await flush();
    const ws = sockets[1];
    ws.receive(challenge);
    ws.receive(authOk);
    expect(screen.getByText("Getting pairing code...")).toBeTruthy();
    ws.receive({ type: "res", id: "1", ok: true, payload: { pairingCode: "WXYZ9876" } });
    expect(screen.getByTestId("pairing-code").textContent).toBe("WXYZ-9876");
    expect(screen.getByText(/Waiting for pairing/)).toBeTruthy();
  });

  it("ends at the no-token error without opening a login socket", async () => {
    open({ get_gateway_token: () => null });
    sockets[0].fire("open");
    await click("Start QR Login");
    await flush();
    expect(screen.getByText("No gateway token. Start the gateway, then try again.")).toBeTruthy();
    expect(sockets).toHaveLength(1);
  });
});
