import nacl from "tweetnacl";
import { describe, expect, it, vi } from "vitest";
import { decodeBase64, encodeBase64 } from "../../account/boxKeys";
import { BridgeMemory, volatileMemoryStore } from "../bridgeMemory";
import { newPair } from "../forward/testHarness";
import { encryptFileBytes, openInboundFile } from "./fileEnvelope";
import { processMediaInContent, type MediaDeps } from "./mediaProcessor";

const panel = newPair();
const phone = newPair();
// In this realm's Uint8Array (the box library checks the type).
const bytesOf = (text: string) => Uint8Array.from(new TextEncoder().encode(text));
const textOf = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const withHeaderKey = (envelope: Uint8Array, publicKey: string) => {
  const out = Uint8Array.from(envelope);
  out.set(decodeBase64(publicKey), 4);
  return out;
};
// A file the phone put on the service for the panel.
const phoneFile = (text: string) => encryptFileBytes(bytesOf(text), panel.publicKey, phone.secretKey);
// The panel's reply file for the phone, sealed as the upload seals it, its header's key then
// rewritten to the phone's by whoever serves it back.
const replyFile = (text: string) => withHeaderKey(encryptFileBytes(bytesOf(text), phone.publicKey, panel.secretKey), phone.publicKey);

describe("openInboundFile", () => {
  it("opens a genuine phone file and remembers its nonce", () => {
    const remember = vi.fn(() => null);
    const envelope = phoneFile("phone's note");
    const file = openInboundFile(envelope, panel.secretKey, phone.publicKey, remember);
    expect(file.ok && textOf(file.bytes)).toBe("phone's note");
    expect(remember).toHaveBeenCalledWith(encodeBase64(envelope.slice(36, 60)));
  });

  // The box opens with the same shared key both ways: only the nonce's mark tells.
  it.each([
    ["its header's key rewritten to the phone's", phone.publicKey],
    ["its header left as sealed", panel.publicKey],
    ["its header naming a stranger", newPair().publicKey],
  ])("refuses this panel's reply file, %s", (_name, headerKey) => {
    const remember = vi.fn(() => null);
    const envelope = withHeaderKey(encryptFileBytes(bytesOf("reply"), phone.publicKey, panel.secretKey), headerKey);
    expect(openInboundFile(envelope, panel.secretKey, phone.publicKey, remember)).toEqual({ ok: false, refused: "reflected" });
    expect(remember).not.toHaveBeenCalled();
  });

  it("refuses a file whose nonce was opened before under another message", () => {
    expect(openInboundFile(phoneFile("x"), panel.secretKey, phone.publicKey, () => "m0")).toEqual({ ok: false, refused: "replayed", earlier: "m0" });
  });
});

describe("the files of inbound messages", () => {
  const marker = (fileId: string, name = "n.txt") => `[media attached: ${name} (text/plain) | kestrun-file://${fileId}]`;
  const refused = "[document: n.txt - 处理失败]";

  function world(files: Record<string, Uint8Array>, store = volatileMemoryStore()) {
    const memory = new BridgeMemory(store, () => 1000);
    const saved: string[] = [];
    const warnings: Array<[string, unknown]> = [];
    const deps: MediaDeps = {
      http: {
        token: () => "tok",
        apiBase: () => "http://svc.test/api/v1",
        hostFetch: () => undefined,
        pageFetch: async (url) => new Response(files[/\/files\/([^/]+)\/download$/.exec(url)?.[1] ?? ""] as BlobPart),
      },
      commands: {
        saveMediaToWorkspace: async (data, name) => {
          saved.push(textOf(decodeBase64(data)));
          return `/h/.drumvale/workspace/from-app/20261216_200000_${name}`;
        },
        extractDocumentText: async () => ({ text: "" }),
      },
      shrinkImage: async (u) => u,
      rememberNonce: (nonce, id) => memory.rememberNonce(nonce, id),
      log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn((m: string, d?: unknown) => void warnings.push([m, d])), error: vi.fn() },
    };
    // `opened`: the files of this message opened in an earlier pass, kept by the forward.
    const process = (messageId: string, text: string, opened = new Set<string>()) =>
      processMediaInContent(text, { messageId, secretKey: panel.secretKey, senderPublicKey: phone.publicKey, opened }, deps);
    return { memory, saved, warnings, process };
  }

  it("opens a genuine phone file, saves it, and tells the agent", async () => {
    const w = world({ f1: phoneFile("the user's own note") });
    const out = await w.process("m1", marker("f1"));
    expect(out.split("\n").slice(0, 3)).toEqual(["[文件: n.txt]", "the user's own note", "[文件已保存: /h/.drumvale/workspace/from-app/20261216_200000_n.txt]"]);
    expect(w.saved).toEqual(["the user's own note"]);
  });

  it("refuses the panel's reply file served as the phone's attachment: nothing opened or saved", async () => {
    const w = world({ r1: replyFile("the agent's report") });
    expect(await w.process("m1", marker("r1"))).toBe(refused);
    expect(w.saved).toEqual([]);
    expect(w.warnings).toContainEqual(["Refusing a reflected file: this panel sealed it", { id: "m1", file: "r1" }]);
  });

  it("refuses a file served again for another message, twice in one message, or after a reload", async () => {
    const store = volatileMemoryStore();
    const once = phoneFile("served once");
    const w = world({ f1: once, copy: once, f2: phoneFile("second") }, store);
    const openedForM1 = new Set<string>();
    expect((await w.process("m1", marker("f1"), openedForM1)).startsWith("[文件: n.txt]\nserved once")).toBe(true);
    // The same message's media made again (a fallback forward) opens it again.
    expect((await w.process("m1", marker("f1"), openedForM1)).startsWith("[文件: n.txt]\nserved once")).toBe(true);
    // Another message under the same id (the service chooses ids) does not.
    expect(await w.process("m1", marker("f1"))).toBe(refused);
    expect(await w.process("m2", marker("copy"))).toBe(refused);
    expect(w.warnings).toContainEqual(["Refusing a replayed file: it was opened before", { id: "m2", file: "copy", earlier: "m1" }]);
    const twice = (await w.process("m3", `${marker("f2")} ${marker("f2")}`)).split("\n\n");
    expect([twice[0].startsWith("[文件: n.txt]\nsecond"), twice[1]]).toEqual([true, refused]);
    await Promise.resolve();
    const reloaded = world({ f1: once }, store);
    expect(await reloaded.process("m4", marker("f1"))).toBe(refused);
    expect(w.saved).toEqual(["served once", "served once", "second"]);
  });

  it("refuses a phone's sealed message served as a file: messages and files share one memory", async () => {
    const nonce = nacl.randomBytes(24);
    const box = nacl.box(bytesOf("an earlier message"), nonce, Uint8Array.from(decodeBase64(panel.publicKey)), Uint8Array.from(decodeBase64(phone.secretKey)));
    const asFile = Uint8Array.from([...bytesOf("KEF1"), ...decodeBase64(phone.publicKey), ...nonce, ...box]);
    const w = world({ m: asFile });
    expect(w.memory.rememberNonce(encodeBase64(nonce), "m0")).toBeNull();
    expect(await w.process("m5", marker("m"))).toBe(refused);
  });
});
