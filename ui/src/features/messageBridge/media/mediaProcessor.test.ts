import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encodeBase64 } from "../../account/boxKeys";
import { newPair } from "../forward/testHarness";
import { encryptFileBytes } from "./fileEnvelope";
import { estimatedBytes, shrinkImage, shrunkSize } from "./imageShrink";
import { hasMediaAttachments, shortenMediaMarkers } from "./mediaMarkers";
import { DOCUMENTS_AT_ONCE, processMediaInContent, VISION_MODELS, type MediaDeps } from "./mediaProcessor";
import { sendOnce, type ServiceHttp } from "./serviceRequests";

const BASE = "http://svc.test/api/v1";
const b64 = (text: string) => encodeBase64(new TextEncoder().encode(text));
const marker = (name: string, mime: string, ref = `data:${mime};base64,${b64("bytes")}`) => `[media attached: ${name} (${mime}) | ${ref}]`;
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

type Route = (url: string, init: RequestInit) => Response | Promise<Response>;

function world(route: Route, overrides: Partial<MediaDeps> = {}) {
  const requests: Array<{ url: string; init: RequestInit }> = [];
  const http: ServiceHttp = {
    token: () => "tok",
    apiBase: () => BASE,
    hostFetch: () => undefined,
    pageFetch: async (url, init) => {
      requests.push({ url, init });
      return route(url, init);
    },
  };
  const deps: MediaDeps = {
    http,
    commands: {
      saveMediaToWorkspace: async (_data, name) => `/h/.drumvale/workspace/from-app/20261215_060000_${name}`,
      extractDocumentText: async () => ({ text: "extracted" }),
    },
    shrinkImage: async (u) => u,
    rememberNonce: () => null,
    log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
    ...overrides,
  };
  return { deps, requests };
}

const savedLines = (name: string) => `\n[文件已保存: /h/.drumvale/workspace/from-app/20261215_060000_${name}]\n[如需生成或加工文件，请保存到: /h/.drumvale/workspace/from-ai/]`;
const vision = (answers: Record<string, Response | "throw">): Route => (_url, init) => {
  const model = JSON.parse(String(init.body)).model as string;
  const a = answers[model] ?? json({}, 500);
  if (a === "throw") throw new Error("network down");
  return a;
};

describe("processMediaInContent", () => {
  const cases: Array<[string, string, Route, string, Partial<MediaDeps>?]> = [
    ["a request prefix and one image give only the image block", `请描述这张图片：${marker("a.png", "image/png")}`, vision({ "gemini-3-flash-preview": json({ choices: [{ message: { content: "一只猫" } }] }) }), `[图片: a.png]\n一只猫${savedLines("a.png")}`],
    ["the vision models are tried in order", `look ${marker("a.png", "image/png")}`, vision({ "gemini-3-flash-preview": "throw", "kimi-k2.5": json({ choices: [{ message: {} }] }), "claude-haiku-4-5-20251001": json({ choices: [{ message: { content: "狗" } }] }) }), `look\n\n[图片: a.png]\n狗${savedLines("a.png")}`],
    ["no vision model answers", marker("a.png", "image/png"), vision({}), `[用户发送了图片 a.png，但图片识别服务暂时不可用。请告知用户稍后重试发送图片。]${savedLines("a.png")}`],
    ["a long description is cut at 500", marker("a.png", "image/png"), vision({ "gemini-3-flash-preview": json({ choices: [{ message: { content: "x".repeat(600) } }] }) }), `[图片: a.png]\n${"x".repeat(500)}...(已截断)${savedLines("a.png")}`],
    ["a voice note is transcribed", marker("v.wav", "audio/wav"), () => json({ text: "你好" }), `[语音: v.wav]\n你好${savedLines("v.wav")}`],
    ["transcription fails", marker("v.wav", "audio/wav"), () => json({}, 500), `[用户发送了语音消息，但语音识别服务暂时不可用。请告知用户稍后重试。]${savedLines("v.wav")}`],
    ["a video is described", marker("c.mp4", "video/mp4"), () => json({ description: "海边" }), `[视频: c.mp4]\n海边${savedLines("c.mp4")}`],
    ["video description fails", marker("c.mp4", "video/mp4"), () => json({}, 502), `[用户发送了视频，但视频识别服务暂时不可用。请告知用户稍后重试。]${savedLines("c.mp4")}`],
    ["a text file is read as it is", marker("n.md", "text/markdown", `data:text/markdown;base64,${b64("# 标题")}`), () => json({}), `[文件: n.md]\n# 标题${savedLines("n.md")}`],
    ["a PDF goes through the extraction", marker("r.pdf", "application/pdf"), () => json({}), `[文件: r.pdf]\nextracted${savedLines("r.pdf")}`],
    ["a long document is summarised", marker("r.pdf", "application/pdf"), () => json({ choices: [{ message: { content: "摘要" } }] }), `[文件: r.pdf (摘要)]\n摘要${savedLines("r.pdf")}`, { commands: { saveMediaToWorkspace: async (_d, n) => `/h/.drumvale/workspace/from-app/20261215_060000_${n}`, extractDocumentText: async () => ({ text: "y".repeat(4001) }) } }],
    ["extraction fails", marker("r.doc", "application/msword"), () => json({}), `[文档: r.doc - 无法提取内容，请在设置中安装文档处理工具]${savedLines("r.doc")}`, { commands: { saveMediaToWorkspace: async (_d, n) => `/h/.drumvale/workspace/from-app/20261215_060000_${n}`, extractDocumentText: async () => Promise.reject(new Error("no tool")) } }],
    ["a server file without the panel's key", marker("a.png", "image/png", "kestrun-file://f1"), () => json({}), "[image: a.png - 无法解密，缺少密钥]"],
    ["a file that cannot be saved has no path lines", marker("v.wav", "audio/wav"), () => json({ text: "嗨" }), "[语音: v.wav]\n嗨", { commands: { saveMediaToWorkspace: async () => Promise.reject(new Error("disk")), extractDocumentText: async () => ({ text: "" }) } }],
  ];

  it.each(cases)("%s", async (_name, text, route, expected, overrides) => {
    const { deps } = world(route, overrides);
    expect(await processMediaInContent(text, { messageId: "m1" }, deps)).toBe(expected);
  });

  it("asks the vision models with the prompt, the image and the limits", async () => {
    const { deps, requests } = world(vision({}));
    await processMediaInContent(marker("a.png", "image/png"), { messageId: "m1" }, deps);
    expect(requests.map((r) => JSON.parse(String(r.init.body)).model)).toEqual(VISION_MODELS);
    const body = JSON.parse(String(requests[0].init.body));
    expect(body.messages[0].content[0]).toEqual({ type: "text", text: "请简洁描述这张图片的内容，200字以内。" });
    expect(body.messages[0].content[1].image_url.url).toBe(`data:image/png;base64,${b64("bytes")}`);
    expect([body.max_tokens, body.stream]).toEqual([512, false]);
    expect(requests[0].url).toBe(`${BASE}/proxy/v1/chat/completions`);
    expect((requests[0].init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("a sealed server file is downloaded under an encoded id and opened with the phone's key", async () => {
    const panel = newPair();
    const phone = newPair();
    const sealed = encryptFileBytes(new TextEncoder().encode("secret note"), panel.publicKey, phone.secretKey);
    const route: Route = (url) => (url.includes("/files/") ? new Response(sealed as BlobPart) : json({}));
    const { deps, requests } = world(route);
    const text = marker("n.txt", "text/plain", "kestrun-file://a/../b");
    const out = await processMediaInContent(text, { messageId: "m1", secretKey: panel.secretKey, senderPublicKey: phone.publicKey }, deps);
    expect(requests[0].url).toBe(`${BASE}/files/a%2F..%2Fb/download`);
    expect(out.startsWith("[文件: n.txt]\nsecret note")).toBe(true);
    // A file sealed by someone else, or not sealed at all, is refused.
    const stranger = encryptFileBytes(new TextEncoder().encode("x"), panel.publicKey, newPair().secretKey);
    for (const bytes of [stranger, new TextEncoder().encode("plain")]) {
      const w = world((url) => (url.includes("/files/") ? new Response(bytes as BlobPart) : json({})));
      expect(await processMediaInContent(text, { messageId: "m1", secretKey: panel.secretKey, senderPublicKey: phone.publicKey }, w.deps)).toBe("[document: n.txt - 处理失败]");
    }
  });

  it("sixteen documents of one message go to the panel two at a time, each answer in its place", async () => {
    let inFlight = 0;
    let most = 0;
    const started: string[] = [];
    const extractDocumentText = async (_data: string, name: string) => {
      started.push(name);
      most = Math.max(most, ++inFlight);
      await new Promise((later) => setTimeout(later, 0));
      inFlight--;
      return { text: `text of ${name}` };
    };
    const { deps } = world(() => json({}), { commands: { saveMediaToWorkspace: async () => Promise.reject(new Error("not here")), extractDocumentText } });
    const names = Array.from({ length: 16 }, (_, i) => `d${i}.pdf`);
    const out = await processMediaInContent(names.map((n) => marker(n, "application/pdf")).join(" "), { messageId: "m1" }, deps);
    expect(out).toBe(names.map((n) => `[文件: ${n}]\ntext of ${n}`).join("\n\n"));
    expect(most).toBe(DOCUMENTS_AT_ONCE);
    expect(started).toEqual(names);
  });

  it("markers: detection and the store's short form", () => {
    const text = `hi ${marker("a.png", "image/png")} and [media attached 2/3: b c.pdf (application/pdf) | kestrun-file://id9]`;
    expect(hasMediaAttachments(text)).toBe(true);
    expect(hasMediaAttachments("[media attached: nothing]")).toBe(false);
    expect(shortenMediaMarkers(text)).toBe("hi [media: a.png (image/png)] and [media: b c.pdf (application/pdf)]");
  });
});

describe("sendOnce", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function http(host: ((url: string, init: RequestInit) => Promise<Response>) | undefined) {
    const page = vi.fn(async (_url: string, _init: RequestInit) => new Response("ok"));
    return { page, http: { token: () => "t", apiBase: () => BASE, hostFetch: () => host, pageFetch: page } as ServiceHttp };
  }

  it.each([
    ["no host: the page's fetch", undefined, "body", 1],
    ["the host refused before sending: the page's fetch", async () => Promise.reject(new Error("url not allowed on the configured scope: x")), "body", 1],
    ["the host failed after sending: no second request", async () => Promise.reject(new Error("Recv failure: Connection reset")), "body", 0],
    ["the host answered: nothing more", async () => new Response("host"), "body", 0],
  ])("%s", async (_name, host, body, pageCalls) => {
    const h = http(host as never);
    await sendOnce(h.http, `${BASE}/files/upload`, { method: "POST", body }, 120000, "late").catch(() => undefined);
    expect(h.page).toHaveBeenCalledTimes(pageCalls);
  });

  it("a form body the host cannot carry goes through the page's fetch alone", async () => {
    const host = vi.fn(async () => new Response("host"));
    const h = http(host);
    await sendOnce(h.http, `${BASE}/files/upload`, { method: "POST", body: new FormData() }, 120000, "late");
    expect(host).not.toHaveBeenCalled();
    expect(h.page).toHaveBeenCalledTimes(1);
  });

  it("ends after its limit", async () => {
    const hanging = (_url: string, init: RequestInit) =>
      new Promise<Response>((_res, rej) => init.signal?.addEventListener("abort", () => rej(new DOMException("aborted", "AbortError"))));
    const h = { token: () => "t", apiBase: () => BASE, hostFetch: () => undefined, pageFetch: hanging } as ServiceHttp;
    const result = sendOnce(h, `${BASE}/files/upload`, { method: "POST" }, 120000, "Upload timeout (120s)");
    const check = expect(result).rejects.toThrow("Upload timeout (120s)");
    await vi.advanceTimersByTimeAsync(120000);
    await check;
  });
});

describe("image shrink", () => {
  it.each([
    [2048, 1024, { width: 1024, height: 512 }],
    [1000, 3000, { width: 341, height: 1024 }],
    [1024, 1024, null],
    [800, 600, null],
  ])("%i x %i", (w, h, expected) => {
    expect(shrunkSize(w, h)).toEqual(expected);
  });

  it("leaves images of 512 KiB or less alone", async () => {
    const small = `data:image/png;base64,${"A".repeat(Math.floor((524288 * 4) / 3))}`;
    expect(estimatedBytes(small)).toBeLessThanOrEqual(524288);
    expect(await shrinkImage(small)).toBe(small);
  });
});
