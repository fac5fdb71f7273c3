// Every modal of the interface behaves as a dialog: Escape closes it, Tab stays inside, the
// focus goes back to what opened it, and the backdrop closes it only where nothing is lost.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppDownloadWindow } from "../../features/channels/AppDownloadWindow";
import { ChannelLoginDialog } from "../../features/channels/ChannelLoginDialog";
import { BackupDialog } from "../../features/account/components/BackupDialog";
import { WalletSection } from "../../features/account/components/WalletSection";
import { ApproveModal } from "../../features/account/chain/ApproveModal";
import { BuyPointsDialog } from "../../features/account/points/BuyPointsDialog";
import { WALLET_KEY } from "../../features/account/wallet";
import { useLanguageStore } from "../../i18n";
import { useAppStore } from "../../store/appStore";
import { installMockHost } from "../../test/mockHost";

type Dialog = (close: () => void) => ReactNode;

// The page with the control that opens the dialog, and the dialog while open.
function Opener({ dialog }: { dialog: Dialog }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      {open && dialog(() => setOpen(false))}
    </>
  );
}

const DIALOGS: Array<[string, Dialog, boolean]> = [
  ["buy points", (close) => <BuyPointsDialog tarnquillId="TQ1" onClose={close} />, true],
  ["channel login (a token being typed)", (close) => <ChannelLoginDialog channel="discord" onClose={close} />, false],
  ["app download", (close) => <AppDownloadWindow onClose={close} />, true],
  [
    "backup confirmation",
    (close) => <BackupDialog title="Enable?" text="Costs points" dismiss="Cancel" confirm="Confirm" busy={false} onDismiss={close} onConfirm={() => {}} />,
    true,
  ],
  ["approve", (close) => <ApproveModal isOpen onClose={close} onApprove={async () => ({ success: true })} />, true],
];

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  act(() => useLanguageStore.getState().setLocale("en"));
  installMockHost({ get_gateway_status: () => null });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const opener = () => screen.getByRole("button", { name: "open" });
const openDialog = () => {
  opener().focus();
  fireEvent.click(opener());
  return screen.getByRole("dialog");
};

describe("every modal", () => {
  it.each(DIALOGS)("%s: focus moves in, Tab and Shift+Tab stay inside, Escape closes and gives the focus back", (_, dialog) => {
    render(<Opener dialog={dialog} />);
    const box = openDialog();
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(box.getAttribute("aria-label")).toBeTruthy();
    expect(box.contains(document.activeElement)).toBe(true);
    const controls = Array.from(box.querySelectorAll<HTMLElement>("button:not([disabled]), input:not([disabled]), textarea, select, a[href]"));
    controls.at(-1)!.focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(controls[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(controls.at(-1));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener());
  });

  it.each(DIALOGS)("%s: a backdrop click closes it only where nothing is lost", (_, dialog, closes) => {
    render(<Opener dialog={dialog} />);
    const box = openDialog();
    fireEvent.mouseDown(box);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.mouseDown(box.parentElement!);
    expect(screen.queryByRole("dialog") === null).toBe(closes);
  });

  it("the wallet's export (a password) and close-wallet confirmation: Escape closes both, the backdrop only the confirmation", () => {
    localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0xabc", publicKey: "0x04", isLocked: false }));
    render(<WalletSection onLogout={() => {}} />);
    for (const [card, backdrop] of [["Export", false], ["Close", true]] as const) {
      const button = screen.getAllByRole("button").find((b) => b.textContent?.trim().startsWith(card))!;
      button.focus();
      fireEvent.click(button);
      const box = screen.getByRole("dialog");
      fireEvent.mouseDown(box.parentElement!);
      expect(screen.queryByRole("dialog") === null).toBe(backdrop);
      if (!backdrop) fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(document.activeElement).toBe(button);
    }
  });
});
