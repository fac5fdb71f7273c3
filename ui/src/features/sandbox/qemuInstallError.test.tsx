import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useLanguageStore } from "../../i18n";
import ar from "../../i18n/locales/ar.json";
import { RunModeSwitch } from "../main/RunModeSwitch";
import type { RunModeSwitch as SwitchState } from "../main/useRunModeSwitch";

const BY_HAND = "Install QEMU by hand: sudo apt-get install -y qemu-system-x86 qemu-utils";
const state = (error: string): SwitchState =>
  ({ runMode: "native", switching: false, qemuProgress: null, error, accelUnavailable: false, switchTo: () => {} }) as SwitchState;

afterEach(() => act(() => useLanguageStore.getState().setLocale("en")));

describe("a Safe Mode installation that apt could not do", () => {
  it.each([
    ["no apt-get", `apt-get is not available on this system. ${BY_HAND}`, ar.botStatus.qemuAptMissing.split("{command}")[0], null],
    ["apt failed", `apt-get install failed: E: Unable to locate package qemu-utils. ${BY_HAND}`, ar.botStatus.qemuAptFailed.split("{reason}")[0], "E: Unable to locate package qemu-utils"],
    ["no QEMU after apt", `apt-get finished but qemu-system-x86_64 is not on the search path. ${BY_HAND}`, ar.botStatus.qemuAptFailed.split("{reason}")[0], "apt-get finished but qemu-system-x86_64 is not on the search path"],
  ])("%s reads in Arabic, apt's words and the command isolated", (_, error, opening, reason) => {
    act(() => useLanguageStore.getState().setLocale("ar"));
    render(<RunModeSwitch state={state(error)} />);
    const shown = screen.getByTestId("mode-switch-error");
    expect(shown.textContent).toContain(opening);
    expect(shown.textContent).not.toContain("Install QEMU by hand");
    const isolated = [...shown.querySelectorAll("bdi")].map((b) => b.textContent);
    expect(isolated).toContain("sudo apt-get install -y qemu-system-x86 qemu-utils");
    if (reason) expect(isolated).toContain(reason);
    expect(shown.querySelector("bdi > code")?.textContent).toBe("sudo apt-get install -y qemu-system-x86 qemu-utils");
  });

  it("any other failure is shown as it came, isolated", () => {
    render(<RunModeSwitch state={state("Failed to start QEMU: QEMU exited within 2s: boom")} />);
    const shown = screen.getByTestId("mode-switch-error");
    expect(shown.textContent).toBe("Error: Failed to start QEMU: QEMU exited within 2s: boom");
    expect(shown.querySelector("bdi")?.textContent).toBe("Failed to start QEMU: QEMU exited within 2s: boom");
  });
});
