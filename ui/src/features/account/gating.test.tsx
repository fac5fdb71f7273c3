import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import { useLanguageStore } from "../../i18n";
import { useAppStore } from "../../store/appStore";
import { APP_CHUNKS_TIMEOUT_MS, loadAppChunks } from "../../test/appChunks";
import { AUTH_EXPIRED_EVENT } from "./service/apiClient";
import { hostWithFetch, json } from "./testSupport";
import { WALLET_KEY } from "./wallet";

// Each seal or unlock derives its key at 600,000 iterations: slow on a loaded machine.
const SLOW = { timeout: 30_000 };

const HEX = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const commands = {
  "plugin:window|set_title": () => null,
  "plugin:event|listen": () => 1,
  start_gateway: () => null,
  get_gateway_status: () => ({ running: true, native_running: true }),
  load_crash_session: () => null,
};

// The pages and the root's other chunks are fetched on demand: compiled once, up front.
beforeAll(loadAppChunks, APP_CHUNKS_TIMEOUT_MS);

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  useLanguageStore.getState().setLocale("en");
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

async function importKey() {
  fireEvent.click(screen.getByText("Import Existing Account"));
  fireEvent.change(await screen.findByPlaceholderText("Enter your private key", {}, { timeout: 20_000 }), { target: { value: HEX } });
  fireEvent.click(screen.getByText("Next Step"));
  fireEvent.change(screen.getByPlaceholderText("Enter password (at least 8 characters)"), { target: { value: "password1" } });
  fireEvent.change(screen.getByPlaceholderText("Enter password again"), { target: { value: "password1" } });
  fireEvent.click(screen.getByText("Import Account"));
}

describe("account gating", SLOW, () => {
  it("a refused sign-in returns to the import page afresh with the text in the red box", async () => {
    hostWithFetch(() => json(500, { error: "Service unavailable" }), commands);
    render(<App />);
    await screen.findByTestId("wallet-choose", {}, { timeout: 20_000 });
    await importKey();
    await screen.findByTestId("loading-screen", {}, { timeout: 20_000 });
    await screen.findByTestId("import-wallet", {}, { timeout: 20_000 });
    expect(screen.getByRole("alert").textContent).toBe("Service unavailable");
    expect((screen.getByPlaceholderText("Enter your private key") as HTMLTextAreaElement).value).toBe("");
    expect(localStorage.getItem(WALLET_KEY)).not.toBeNull();
  });

  it("an expired sign-in shows the setup page, which signs the stored wallet in by password", async () => {
    hostWithFetch(() => json(200, {}), commands);
    localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0x" + "a".repeat(40), publicKey: "0x04" }));
    localStorage.setItem("drumvale_auth_token", "tok");
    render(<App />);
    await screen.findByTestId("main-page", {}, { timeout: 20_000 });
    act(() => void window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT)));
    await screen.findByTestId("welcome-back", {}, { timeout: 20_000 });
    expect(screen.getByText("Welcome back")).toBeTruthy();
    expect(screen.getByTestId("sign-in-expired").textContent).toBe("Your sign-in has expired. Sign in again.");
    fireEvent.change(screen.getByPlaceholderText("Enter your password to sign in"), { target: { value: "whatever1" } });
    fireEvent.click(screen.getByText("Sign In"));
    expect((await screen.findByRole("alert", {}, { timeout: 20_000 })).textContent).toBe("Wrong password");
  });

  it("a request the service refuses after the refresh failed lands on the welcome page saying why", async () => {
    hostWithFetch((url) => json(401, { error: url.includes("/auth/refresh") ? "expired" : "unauthorized" }), commands);
    localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0x" + "a".repeat(40), publicKey: "0x04" }));
    localStorage.setItem("drumvale_auth_token", "tok");
    render(<App />);
    expect((await screen.findByTestId("sign-in-expired", {}, { timeout: 20_000 })).textContent).toBe("Your sign-in has expired. Sign in again.");
    expect(screen.getByTestId("welcome-back")).toBeTruthy();
    expect(localStorage.getItem("drumvale_auth_token")).toBeNull();
  });

  it.each<[string, () => unknown, string | null]>([
    ["cannot be reached: it says so, what it means and how to retry", () => Promise.reject("org.freedesktop.DBus.Error.ServiceUnknown"), "org.freedesktop.DBus.Error.ServiceUnknown"],
    ["answers: nothing is said", () => null, null],
  ])("a keyring that %s on the set-up page", async (_, load, reason) => {
    let answer = load;
    const { host } = hostWithFetch(() => json(200, {}), { ...commands, load_crash_session: () => answer() });
    render(<App />);
    await screen.findByTestId("wallet-choose", {}, { timeout: 20_000 });
    await act(async () => {});
    const notice = () => screen.queryByTestId("keyring-unavailable");
    if (reason === null) {
      expect(notice()).toBeNull();
      return;
    }
    expect(notice()?.textContent).toContain(
      `The system keyring cannot be reached (${reason}). You can still set up your account, but the key will not be remembered`,
    );
    expect(notice()?.textContent).toContain("start the system keyring and press Retry.");
    // Still down: the notice stays; back: it goes.
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(async () => {});
    expect(notice()).not.toBeNull();
    answer = () => null;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(async () => {});
    expect(notice()).toBeNull();
    expect(host.callsOf("load_crash_session").length).toBeGreaterThanOrEqual(3);
    // Set-up goes on as before.
    expect(screen.getByText("Create New Account")).toBeTruthy();
  });
});
