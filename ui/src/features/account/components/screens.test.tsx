import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AuthBadge, authRemaining } from "./AuthBadge";
import { CreateWalletScreen } from "./CreateWalletScreen";
import { ImportWalletScreen } from "./ImportWalletScreen";
import { AUTH_EXPIRES_AT_KEY } from "../service/token";

const HEX = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const newWallet = { address: "0xabc", publicKey: "0x04", mnemonic: `0x${HEX}` };

afterEach(() => vi.useRealTimers());

function fillPasswords(password: string, confirm: string) {
  fireEvent.change(screen.getByPlaceholderText("Enter password (at least 8 characters)"), { target: { value: password } });
  fireEvent.change(screen.getByPlaceholderText("Enter password again"), { target: { value: confirm } });
}

describe("the create page", () => {
  it.each([
    ["seven characters", "1234567", "1234567", "Password must be at least 8 characters"],
    ["a confirmation differing in case", "Password", "password", "Passwords do not match"],
  ])("refuses %s without creating a key", (_name, password, confirm, text) => {
    const createWallet = vi.fn(async () => newWallet);
    render(<CreateWalletScreen onComplete={() => {}} onBack={() => {}} createWallet={createWallet} />);
    fillPasswords(password, confirm);
    fireEvent.click(screen.getByText("Create Account"));
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(createWallet).not.toHaveBeenCalled();
  });

  it("takes eight characters, shows the key blurred until revealed, and hands it over", async () => {
    const onComplete = vi.fn();
    render(<CreateWalletScreen onComplete={onComplete} onBack={() => {}} createWallet={async () => newWallet} />);
    fillPasswords(" 1234567", " 1234567");
    await act(async () => fireEvent.click(screen.getByText("Create Account")));
    const key = screen.getByTestId("key-text");
    expect(key.className).toContain("blur-sm");
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(key.className).not.toContain("blur-sm");
    expect(screen.getByRole("button", { name: "Hide" })).toBeTruthy();
    fireEvent.click(screen.getByText("I have saved the private key, complete creation"));
    expect(onComplete).toHaveBeenCalledWith(`0x${HEX}`, " 1234567");
  });

  it("shows the copy check for two seconds", async () => {
    vi.useFakeTimers();
    Object.assign(navigator, { clipboard: { writeText: vi.fn(async () => {}) } });
    render(<CreateWalletScreen onComplete={() => {}} onBack={() => {}} createWallet={async () => newWallet} />);
    fillPasswords("12345678", "12345678");
    await act(async () => fireEvent.click(screen.getByText("Create Account")));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(`0x${HEX}`);
    expect(document.querySelector(".lucide-check")).not.toBeNull();
    act(() => vi.advanceTimersByTime(2000));
    expect(document.querySelector(".lucide-check")).toBeNull();
  });
});

describe("the import page", () => {
  it.each([
    [`0x${HEX}`, null],
    [HEX, null],
    [`  0x${HEX}\n`, null],
    [`0X${HEX}`, "Invalid private key format (should be 64 hex characters)"],
    [HEX.slice(1), "Invalid private key format (should be 64 hex characters)"],
    [`${HEX}0`, "Invalid private key format (should be 64 hex characters)"],
    [`0x${HEX.slice(2)}zz`, "Invalid private key format (should be 64 hex characters)"],
  ])("key %j", (input, refusal) => {
    const onComplete = vi.fn();
    render(<ImportWalletScreen onComplete={onComplete} onBack={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Enter your private key"), { target: { value: input } });
    fireEvent.click(screen.getByText("Next Step"));
    if (refusal) return expect(screen.getByRole("alert").textContent).toBe(refusal);
    fillPasswords("12345678", "12345678");
    fireEvent.click(screen.getByText("Import Account"));
    expect(onComplete).toHaveBeenCalledWith(input.trim(), "12345678");
  });

  it("keeps Next disabled for blanks", () => {
    render(<ImportWalletScreen onComplete={() => {}} onBack={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Enter your private key"), { target: { value: "   " } });
    expect((screen.getByText("Next Step") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the authorisation badge", () => {
  const now = Date.UTC(2026, 11, 15);
  it.each([
    [now + (29 * 24 + 23) * 3_600_000 + 59_000, { days: 29, hours: 23 }],
    [now + 5 * 3_600_000 + 1, { days: 0, hours: 5 }],
    [now - 1, { days: 0, hours: 0 }],
    [null, { days: 30, hours: 0 }],
  ])("counts to the stored end %s", (end, left) => expect(authRemaining(now, end)).toEqual(left));

  it("reads the time left signed in and Expired signed out", () => {
    localStorage.setItem(AUTH_EXPIRES_AT_KEY, new Date(now + 50 * 3_600_000).toISOString());
    const { rerender } = render(<AuthBadge isAuthenticated now={now} />);
    expect(screen.getByTestId("auth-badge").textContent).toBe("Auth expires in 2d2h");
    rerender(<AuthBadge isAuthenticated={false} now={now} />);
    expect(screen.getByTestId("auth-badge").textContent).toBe("Expired");
  });
});
