import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LANGUAGES, useLanguageStore } from "../../i18n";
import { addLogEntry, clearLogEntries, getLogEntries } from "../../lib/logger/logger";
import { DebugLogButton } from "./DebugLogButton";
import { DebugLogViewer, logDownload } from "./DebugLogViewer";

beforeEach(() => {
  clearLogEntries();
  for (const level of ["debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe("DebugLogButton", () => {
  it("counts errors, writes 9+ above nine and loses the badge on clear", () => {
    render(<DebugLogButton onClick={() => {}} />);
    expect(screen.queryByTestId("debug-log-badge")).toBeNull();
    act(() => void addLogEntry("error", "A", "e1"));
    expect(screen.getByTestId("debug-log-badge").textContent).toBe("1");
    act(() => {
      for (let i = 0; i < 9; i++) addLogEntry("error", "A", "e");
    });
    expect(screen.getByTestId("debug-log-badge").textContent).toBe("9+");
    expect(screen.getByTitle("Debug Logs")).toBeTruthy();
    act(() => clearLogEntries());
    expect(screen.queryByTestId("debug-log-badge")).toBeNull();
  });
});

describe("DebugLogViewer", () => {
  it("shows counts, filters, and clears", () => {
    addLogEntry("info", "Boot", "Panel starting...");
    addLogEntry("error", "Global", "Uncaught error: x", { lineno: 1 });
    addLogEntry("warn", "Auth", "careful");
    render(<DebugLogViewer isOpen onClose={() => {}} />);
    expect(screen.getByText("Debug Logs")).toBeTruthy();
    expect(screen.getByText("1 errors")).toBeTruthy();
    expect(screen.getByText("1 warnings")).toBeTruthy();
    expect(screen.getByTestId("log-count").textContent).toBe("3 / 3 logs");
    const categories = [...(screen.getByLabelText("Category") as HTMLSelectElement).options].map((o) => o.textContent);
    expect(categories).toEqual(["All Categories", "Boot", "Global", "Auth"]);
    fireEvent.change(screen.getByLabelText("Level"), { target: { value: "error" } });
    expect(screen.getByTestId("log-count").textContent).toBe("1 / 3 logs");
    expect(screen.getAllByTestId("log-row")[0].textContent).toContain("Uncaught error: x");
    expect(screen.getByText(/"lineno": 1/)).toBeTruthy();
    fireEvent.click(screen.getByTitle("Clear logs"));
    expect(screen.getByText("No logs yet")).toBeTruthy();
    expect(getLogEntries()).toEqual([]);
  });

  it("speaks English in every language", () => {
    for (const { code } of LANGUAGES.filter((l) => l.code !== "auto")) {
      act(() => useLanguageStore.getState().setLocale(code));
      const { unmount } = render(<DebugLogViewer isOpen onClose={() => {}} />);
      expect(screen.getByText("Debug Logs")).toBeTruthy();
      expect(screen.getByTestId("log-count").textContent).toBe("0 / 0 logs");
      expect(screen.getByText("No logs yet")).toBeTruthy();
      unmount();
    }
    act(() => useLanguageStore.getState().setLocale("en"));
  });

  // The page is right-to-left in Arabic; log text is not: braces, commas and paths would
  // come out mirrored or moved. Each row and its details are their own left-to-right isolate
  // (the computed direction is checked in Chromium by the interface frame's end-to-end test).
  it("keeps rows and details left-to-right in a right-to-left page", () => {
    act(() => useLanguageStore.getState().setLocale("ar"));
    try {
      expect(document.documentElement.dir).toBe("rtl");
      addLogEntry("info", "Install", "Copied C:/kestrun/node, 3 files {ok}");
      addLogEntry("error", "Global", "Uncaught error: x", { filename: "/assets/index.js", lineno: 1 });
      render(<DebugLogViewer isOpen onClose={() => {}} />);
      const rows = screen.getAllByTestId("log-row");
      const details = rows[1].querySelector("pre");
      expect(details?.textContent).toContain('"filename": "/assets/index.js"');
      for (const shown of [...rows, details!]) {
        expect(shown.getAttribute("dir")).toBe("ltr");
        expect(shown.classList).toContain("[unicode-bidi:isolate]");
      }
      for (const part of rows[0].querySelectorAll("span")) expect(part.closest("[dir]")?.getAttribute("dir")).toBe("ltr");
      // The labels around the list stay as they are.
      expect(screen.getByText("Debug Logs").closest("[dir]")?.getAttribute("dir")).toBe("rtl");
    } finally {
      act(() => useLanguageStore.getState().setLocale("en"));
    }
  });

  it("downloads only the shown entries under the day's name", () => {
    const created: Blob[] = [];
    // jsdom has no blob addresses.
    URL.createObjectURL = (b: Blob) => (created.push(b), "blob:test");
    URL.revokeObjectURL = () => {};
    const clicks: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download);
    });
    addLogEntry("info", "Boot", "one");
    addLogEntry("error", "Global", "two", { a: 1 });
    addLogEntry("error", "Global", "three");
    render(<DebugLogViewer isOpen onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText("Level"), { target: { value: "error" } });
    fireEvent.click(screen.getByTitle("Download logs"));
    expect(clicks).toEqual([`panel-logs-${new Date().toISOString().slice(0, 10)}.txt`]);
    expect(created).toHaveLength(1);

    const shown = getLogEntries().filter((e) => e.level === "error");
    const { fileName, text } = logDownload(shown, new Date(Date.UTC(2026, 10, 3, 23, 59)));
    expect(fileName).toBe("panel-logs-2026-11-03.txt");
    const lines = text.split("\n");
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[ERROR\] \[Global\] two \| \{"a":1\}$/);
    expect(lines[1]).toMatch(/\[ERROR\] \[Global\] three$/);
    expect(text.endsWith("\n")).toBe(false);
  });
});

describe("DebugLogViewer opened at an entry", () => {
  // A page with its own opener: a "show in log" link opening the viewer at an entry.
  function Opener({ entry }: { entry: number }) {
    const [opener, setOpener] = useState<HTMLElement | null>(null);
    return (
      <>
        <button type="button" onClick={(event) => setOpener(event.currentTarget)}>
          show in log
        </button>
        <DebugLogViewer isOpen={opener !== null} focusEntryId={opener ? entry : undefined} opener={opener} onClose={() => setOpener(null)} />
      </>
    );
  }

  it("shows the entry in the first picture, scrolled to at once, and gives focus back to the link on close", async () => {
    const scrolled: Array<string | null> = [];
    const scroll = vi.fn(function (this: HTMLElement) {
      scrolled.push(this.getAttribute("data-entry-id"));
    });
    Element.prototype.scrollIntoView = scroll;
    let linked = 0;
    act(() => {
      addLogEntry("info", "A", "before");
      linked = addLogEntry("error", "B", "the failure").id;
      addLogEntry("debug", "C", "after");
    });
    render(<Opener entry={linked} />);
    const link = screen.getByRole("button", { name: "show in log" });
    // As in WebKit, the click leaves the focus where it was.
    fireEvent.click(link);
    // No timer ran: the linked row is scrolled to, and the list's end never was.
    expect(scrolled).toEqual([String(linked)]);
    expect(screen.getAllByTestId("log-row")).toHaveLength(3);
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.queryByTestId("log-list")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(link));
  });
});
