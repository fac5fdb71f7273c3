import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CloudBackupSection } from "./components/CloudBackupSection";
import { NOTICE_FOR_MS } from "./components/useCloudBackup";
import { announceAccount } from "./accountSession";
import { PENDING_REGISTRATION_KEY, backupMemoryNow, formatSize, getMemorySubscription, pendingRegistration, subscribeMemoryBackup } from "./memoryBackup";
import { AUTH_TOKEN_KEY } from "./service/token";
import { SERVICE, hostWithFetch, json } from "./testSupport";

const base = `${SERVICE}/api/v1`;
const KEY = `0x${"ab".repeat(32)}`;
const record = (n: number) => ({ id: n, created_at: "2026-12-14T10:00:00Z", file_count: n, total_size: 1536, content_hash: `h${n}` });

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the memory calls", () => {
  it.each([
    [402, { error: "insufficient_points" }, "insufficient_points"],
    [402, "not json", "insufficient_points"],
    [402, { error: "insufficient_allowance" }, "insufficient_allowance"],
    [409, {}, "already_active"],
    [500, { error: "boom" }, "boom"],
    [500, {}, "Failed to subscribe"],
  ])("subscribing answered %i %j fails with %s", async (status, body, text) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    hostWithFetch(() => json(status, body));
    await expect(subscribeMemoryBackup()).rejects.toThrow(new RegExp(`^${text}$`));
  });

  it("reads 'none', a refusal and no token as no subscription, with the bearer token and nothing else refreshed", async () => {
    const { hostFetch } = hostWithFetch(() => json(200, { status: "none" }));
    expect(await getMemorySubscription()).toBeNull();
    expect(hostFetch).not.toHaveBeenCalled();
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    expect(await getMemorySubscription()).toBeNull();
    expect((hostFetch.mock.calls[0][1] as { headers: Record<string, string> }).headers.Authorization).toBe("Bearer tok");
    hostWithFetch(() => json(401, {}));
    expect(await getMemorySubscription()).toBeNull();
    expect(localStorage.getItem(AUTH_TOKEN_KEY)).toBe("tok");
  });

  it("collects with the key, uploads the sealed file and registers it", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    const { host, hostFetch } = hostWithFetch((url) => json(200, url.endsWith("/memory/backup") ? record(9) : {}), {
      collect_memory_files: () => ({ encrypted_path: "/x/m.enc", content_hash: "h9", file_count: 9, total_size: 1536, status: "ready" }),
      upload_memory_backup: () => "cid-1",
    });
    expect(await backupMemoryNow(KEY, "h1")).toEqual({ success: true, status: "ready", backup: record(9) });
    expect(host.callsOf("collect_memory_files")).toEqual([{ walletKey: KEY, lastHash: "h1" }]);
    expect(host.callsOf("upload_memory_backup")).toEqual([{ encryptedPath: "/x/m.enc", apiBase: base, token: "tok" }]);
    expect(JSON.parse(String(hostFetch.mock.calls[0][1].body))).toEqual({ ipfs_cid: "cid-1", file_count: 9, total_size: 1536, content_hash: "h9" });
    expect(JSON.stringify(hostFetch.mock.calls)).not.toContain(KEY);
  });

  it.each([[1023, "1023 B"], [1536, "1.5 KB"], [1048576, "1.0 MB"]])("%i bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

function activeService(collect: () => unknown, backups = [1, 2, 3, 4, 5].map(record), upload: () => unknown = () => "cid") {
  localStorage.setItem(AUTH_TOKEN_KEY, "tok");
  return hostWithFetch(
    (url, init) => {
      if (url.endsWith("/memory/subscribe") && (init.method ?? "GET") === "GET") return json(200, { status: "active", next_billing_at: "2027-01-01T00:00:00Z" });
      if (url.includes("/memory/list")) return json(200, { backups });
      return json(200, record(6));
    },
    { collect_memory_files: collect, upload_memory_backup: upload },
  );
}

describe("the cloud backup section", () => {
  it("asks to unlock without a key, and sends the key only to the collection", async () => {
    const collect = vi.fn(() => ({ encrypted_path: "p", content_hash: "h6", file_count: 6, total_size: 10 }));
    const { host } = activeService(collect);
    let key: string | null = null;
    render(<CloudBackupSection getWalletKey={async () => key} />);
    await screen.findAllByTestId("backup-row");
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    expect(screen.getByRole("alert").textContent).toBe("Please unlock your wallet first");
    key = KEY;
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    expect(host.callsOf("collect_memory_files")).toEqual([{ walletKey: KEY, lastHash: "h1" }]);
    const rows = screen.getAllByTestId("backup-row");
    expect(rows).toHaveLength(5);
    expect(screen.getByTestId("last-backup").textContent).toContain("(6 files, 1.5 KB)");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says 'unchanged' for three seconds and shows nothing for an empty set", async () => {
    let status = "no_change";
    activeService(() => ({ status }));
    render(<CloudBackupSection getWalletKey={async () => KEY} />);
    await screen.findAllByTestId("backup-row");
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    expect(screen.getByRole("status").textContent).toBe("Memory files unchanged, no backup needed");
    act(() => void vi.advanceTimersByTime(NOTICE_FOR_MS));
    expect(screen.queryByRole("status")).toBeNull();
    status = "empty";
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    expect([screen.queryByRole("status"), screen.queryByRole("alert")]).toEqual([null, null]);
  });

  it.each([
    ["a future billing date", "2999-01-01T00:00:00Z", "Confirm"],
    ["a past billing date", "2000-01-01T00:00:00Z", "Confirm (1000 pts)"],
  ])("a cancelled subscription with %s offers %s, and a failure keeps the dialog", async (_n, next, confirm) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    hostWithFetch((_url, init) => ((init.method ?? "GET") === "GET" ? json(200, { status: "cancelled", next_billing_at: next }) : json(402, {})));
    render(<CloudBackupSection />);
    const toggle = await screen.findByRole("switch", { name: "Enable Cloud Backup" });
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("false"));
    fireEvent.click(toggle);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: confirm })));
    expect(screen.getByRole("alert").textContent).toBe("Insufficient points, please recharge first");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("cancelling turns the switch off without asking again", async () => {
    const { hostFetch } = activeService(() => null);
    render(<CloudBackupSection getWalletKey={async () => KEY} />);
    const toggle = await screen.findByRole("switch");
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(toggle);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Confirm Cancel" })));
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(hostFetch.mock.calls.filter(([url]) => url.endsWith("/memory/subscribe")).map(([, init]) => init.method ?? "GET")).toEqual(["GET", "DELETE"]);
  });
});

describe("the cloud backup's requests that lose their answer", () => {
  const UNKNOWN = "The result is unknown; check your balance before trying again";
  const posts = (calls: unknown[][], path: string) =>
    calls.filter(([url, init]) => String(url).endsWith(path) && (init as RequestInit).method === "POST").length;

  it("a subscription is sent once; the page says the result is unknown and reads the subscription again", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    let subscribed = false;
    const { hostFetch } = hostWithFetch((_url, init) => {
      if ((init.method ?? "GET") === "GET") return json(200, subscribed ? { status: "active" } : { status: "cancelled", next_billing_at: "2000-01-01T00:00:00Z" });
      subscribed = true;
      throw new TypeError("connection reset");
    });
    render(<CloudBackupSection />);
    const toggle = await screen.findByRole("switch", { name: "Enable Cloud Backup" });
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("false"));
    fireEvent.click(toggle);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Confirm (1000 pts)" })));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(UNKNOWN));
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("true"));
    expect(posts(hostFetch.mock.calls, "/memory/subscribe")).toBe(1);
  });

  it("a backup's record is registered once; the list is read again", async () => {
    const collect = vi.fn(() => ({ encrypted_path: "p", content_hash: "h6", file_count: 6, total_size: 10 }));
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    const { hostFetch } = hostWithFetch(
      (url, init) => {
        if (url.endsWith("/memory/subscribe")) return json(200, { status: "active" });
        if (url.includes("/memory/list")) return json(200, { backups: [record(1)] });
        if (init.method === "POST") throw new TypeError("connection reset");
        return json(200, {});
      },
      { collect_memory_files: collect, upload_memory_backup: () => "cid" },
    );
    render(<CloudBackupSection getWalletKey={async () => KEY} />);
    await screen.findAllByTestId("backup-row");
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(UNKNOWN));
    expect(posts(hostFetch.mock.calls, "/memory/backup")).toBe(1);
    await waitFor(() => expect(hostFetch.mock.calls.filter(([url]) => String(url).includes("/memory/list"))).toHaveLength(2));
  });
});

describe("an upload the service stored but did not register", () => {
  const ADDRESS = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
  const collected = (hash: string) => ({ encrypted_path: "/x/m.enc", content_hash: hash, file_count: 2, total_size: 64, status: "ready" });
  const registrations = (calls: unknown[][]) =>
    calls.filter(([url, init]) => String(url).endsWith("/memory/backup") && (init as RequestInit).method === "POST").map(([, init]) => JSON.parse(String((init as RequestInit).body)).ipfs_cid);

  // The service: the registration answers `first` once, then as asked; the list holds `listed`.
  function service(first: number | "lost", listed: ReturnType<typeof record>[] = []) {
    localStorage.setItem(AUTH_TOKEN_KEY, "tok");
    act(() => announceAccount(ADDRESS));
    let answered = false;
    let uploads = 0;
    const collect = vi.fn(({ lastHash }: { lastHash?: string }) => (lastHash === "h7" ? { ...collected("h7"), status: "no_change" } : collected("h7")));
    const fetched = hostWithFetch(
      (url) => {
        if (url.includes("/memory/list")) return json(200, { backups: listed });
        if (!answered) {
          answered = true;
          if (first === "lost") throw new TypeError("connection reset");
          return json(first, { error: "Service unavailable" });
        }
        return json(200, { ...record(7), content_hash: "h7" });
      },
      { collect_memory_files: collect, upload_memory_backup: () => `cid-${++uploads}` },
    );
    return { ...fetched, collect, uploads: () => uploads };
  }

  it("a failed registration is sent again with the same upload at the next try, which uploads nothing", async () => {
    const { hostFetch, uploads } = service(503);
    expect(await backupMemoryNow(KEY, "h1")).toEqual({ success: false, error: "Failed to save backup record" });
    expect(pendingRegistration()).toMatchObject({ ipfs_cid: "cid-1", content_hash: "h7" });
    expect(await backupMemoryNow(KEY, "h1")).toMatchObject({ success: true, status: "ready", backup: { content_hash: "h7" } });
    expect([uploads(), registrations(hostFetch.mock.calls)]).toEqual([1, ["cid-1", "cid-1"]]);
    expect(pendingRegistration()).toBeNull();
  });

  it("a registration the service refuses for good is forgotten: the files are uploaded anew", async () => {
    const { hostFetch, uploads } = service(400);
    await backupMemoryNow(KEY, "h1");
    expect(pendingRegistration()).toBeNull();
    expect(await backupMemoryNow(KEY, "h1")).toMatchObject({ success: true, status: "ready" });
    expect([uploads(), registrations(hostFetch.mock.calls)]).toEqual([2, ["cid-1", "cid-2"]]);
  });

  it("a registration whose answer was lost and that the service lists is not sent again", async () => {
    const { hostFetch, uploads, collect } = service("lost", [{ ...record(7), content_hash: "h7" }]);
    await expect(backupMemoryNow(KEY, "h1")).rejects.toThrow("The result is unknown");
    expect(pendingRegistration()).not.toBeNull();
    expect(await backupMemoryNow(KEY, "h1")).toMatchObject({ success: true, status: "ready", backup: { content_hash: "h7" } });
    expect([uploads(), registrations(hostFetch.mock.calls)]).toEqual([1, ["cid-1"]]);
    expect(collect).toHaveBeenLastCalledWith({ walletKey: KEY, lastHash: "h7" });
  });

  it("is owed by its own account only", async () => {
    service(503);
    await backupMemoryNow(KEY, "h1");
    expect(localStorage.getItem(PENDING_REGISTRATION_KEY)).not.toBeNull();
    act(() => announceAccount(`0x${"ab".repeat(20)}`));
    expect(pendingRegistration()).toBeNull();
  });
});

describe("a failed Backup Now", () => {
  it("says what failed and asks the user to try again, without promising a retry", async () => {
    const collect = vi.fn(() => ({ encrypted_path: "p", content_hash: "h6", file_count: 6, total_size: 10, status: "ready" }));
    activeService(collect, undefined, () => {
      throw "Couldn't connect to server";
    });
    render(<CloudBackupSection getWalletKey={async () => KEY} />);
    await screen.findAllByTestId("backup-row");
    await act(async () => fireEvent.click(screen.getByText("Backup Now")));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Cannot reach the Kestrun service. Check your internet connection and try again.");
    expect(alert.textContent).not.toMatch(/on its own/);
  });
});
