import { describe, expect, it, vi } from "vitest";
import { encodeBase64 } from "../../account/boxKeys";
import { newPair } from "../forward/testHarness";
import { decryptFileBytes } from "./fileEnvelope";
import { SEALED_FILE_MIME } from "./fileUpload";
import { absolutePaths, outputFolders, rebuiltContent, relativePaths } from "./replyPaths";
import { processResponseFiles, type ReplyFileDeps, type WorkspaceFile } from "./responseFiles";
import type { ServiceHttp } from "./serviceRequests";

const HOME = "/home/u";
const WS = `${HOME}/.drumvale/workspace/`;
const BASE = "http://svc.test/api/v1";

describe("paths in a reply", () => {
  it.each([
    ["a Unix path", "see /Users/x/.drumvale/workspace/from-ai/a.png.", [{ path: `${WS}from-ai/a.png`, written: "/Users/x/.drumvale/workspace/from-ai/a.png" }]],
    ["this machine's path", `saved ${WS}from-ai/r/b.md，好`, [{ path: `${WS}from-ai/r/b.md` }]],
    ["a Windows path", "C:\\Users\\x\\.drumvale\\workspace\\from-ai\\a.png done", [{ path: `${WS}from-ai/a.png`, written: "C:\\Users\\x\\.drumvale\\workspace\\from-ai\\a.png" }]],
    ["in backquotes", "`/h/.drumvale/workspace/c.txt`", [{ path: `${WS}c.txt`, written: "/h/.drumvale/workspace/c.txt" }]],
    ["outside the workspace", "/etc/passwd.txt and /h/.drumvale/config.json", []],
  ])("absolute: %s", (_name, reply, expected) => {
    expect(absolutePaths(reply, HOME)).toEqual(expected);
  });

  it.each([
    ["at a line start", "from-ai/r/a.md\nfrom-ai/b.txt", ["from-ai/r/a.md", "from-ai/b.txt"]],
    ["after Chinese text and quotes", "保存到from-ai/c.csv 和 \"from-ai/d.json\"", ["from-ai/c.csv", "from-ai/d.json"]],
    ["not inside another path or word", "x/from-ai/a.md my-from-ai/b.md", []],
    ["folders are not files", "from-ai/out/", []],
  ])("relative: %s", (_name, reply, expected) => {
    expect(relativePaths(reply, HOME).map((p) => p.written)).toEqual(expected);
  });

  it("folders end in a slash", () => {
    expect(outputFolders("all in from-ai/report-1/ and `from-ai/x/y/`; not from-ai/a.md or from-ai/")).toEqual(["from-ai/report-1/", "from-ai/x/y/"]);
  });

  const body = "第一行内容，这是一段足够长的文本用于重建文件。\n第二行内容，继续补充更多的文字以便超过五十个字符的限制。";
  it.each([
    ["from the top, pleasantry and closing lines dropped", `好的，\n\n${body}\n\n---\n已保存到文件\nfrom-ai/a.md`, 1, body],
    ["after the line naming another output file", `前言 from-ai/other.txt\n${body}\nfrom-ai/a.md`, 2, body],
    ["too short", "short\nfrom-ai/a.md", 1, null],
    ["not named", body, 1, null],
  ])("rebuilt content: %s", (_name, reply, count, expected) => {
    expect(rebuiltContent(reply, { path: `${WS}from-ai/a.md`, written: "from-ai/a.md" }, count)).toBe(expected);
  });
});

// jsdom's File has no arrayBuffer(); its FileReader reads it.
const blobBytes = (blob: Blob) =>
  new Promise<Uint8Array>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.readAsArrayBuffer(blob);
  });

function world(files: Record<string, string>, opts: { uploadUrl?: (name: string) => string } = {}) {
  const uploads: Array<{ name: string; type: string; bytes: Uint8Array; source: unknown }> = [];
  const written: Record<string, string> = {};
  const zipped: string[][] = [];
  const http: ServiceHttp = {
    token: () => "tok",
    apiBase: () => BASE,
    hostFetch: () => undefined,
    pageFetch: async (url, init) => {
      expect(url).toBe(`${BASE}/files/upload`);
      const form = init.body as FormData;
      const file = form.get("file") as File;
      uploads.push({ name: file.name, type: file.type, bytes: await blobBytes(file), source: form.get("source") });
      const id = `f${uploads.length}`;
      return new Response(JSON.stringify({ id, filename: file.name, url: opts.uploadUrl?.(file.name) ?? `/files/${id}/download` }));
    },
  };
  const read = async (p: string): Promise<WorkspaceFile> => {
    const text = written[p] ?? files[p];
    if (text === undefined) throw new Error("No such file");
    return { data_base64: encodeBase64(new TextEncoder().encode(text)), filename: p.split("/").pop()!, mime_type: p.endsWith(".png") ? "image/png" : "text/markdown", size: text.length };
  };
  const deps: ReplyFileDeps = {
    http,
    now: () => Date.parse("2026-12-15T06:07:08Z"),
    log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
    commands: {
      getHomeDir: async () => HOME,
      readWorkspaceFile: read,
      listWorkspaceFiles: async (dir) => Object.keys(files).filter((f) => f.startsWith(dir)).sort(),
      writeWorkspaceTextFile: async (p, c) => void (written[p] = c),
      zipWorkspaceFiles: async (paths, name) => {
        zipped.push(paths);
        return { data_base64: encodeBase64(new Uint8Array([0x50, 0x4b])), filename: name, mime_type: "application/zip", size: 2 };
      },
    },
  };
  return { deps, uploads, written, zipped };
}

const link = (name: string, n: number) => `[${name}](http://svc.test/files/f${n}/download)`;

describe("processResponseFiles", () => {
  it("five files: five links, in place of the paths", async () => {
    const names = ["a", "b", "c", "d", "e"].map((n) => `from-ai/r/${n}.png`);
    const w = world(Object.fromEntries(names.map((n) => [WS + n, "x"])));
    const out = await processResponseFiles(names.join("\n"), null, w.deps);
    expect(w.uploads).toHaveLength(5);
    expect(out.split("\n").every((l) => /^\[\w\.png\]\(http:\/\/svc\.test\/files\/f\d\/download\)$/.test(l))).toBe(true);
  });

  it("six files: one archive link, the file names in place of the paths", async () => {
    const names = ["a", "b", "c", "d", "e", "f"].map((n) => `from-ai/r/${n}.png`);
    const w = world(Object.fromEntries(names.map((n) => [WS + n, "x"])));
    const out = await processResponseFiles(names.map((n) => `- \`${n}\``).join("\n"), null, w.deps);
    expect(w.zipped).toEqual([names.map((n) => WS + n)]);
    expect(w.uploads.map((u) => [u.name, u.type])).toEqual([["files-20261215060708.zip", "application/zip"]]);
    expect(out).toBe(`${["a", "b", "c", "d", "e", "f"].map((n) => `- ${n}.png`).join("\n")}\n\n[files-20261215060708.zip（共 6 个文件）](http://svc.test/files/f1/download)`);
  });

  it("a missing markdown file is rebuilt from the reply and goes as text", async () => {
    const body = "# 周报\n本周完成了三项工作：接口联调、性能测试以及文档整理，下周继续推进上线准备，并安排一次全员评审会议。";
    const w = world({});
    const out = await processResponseFiles(`好的！\n${body}\n\n已保存到 from-ai/report/week.md`, null, w.deps);
    expect(w.written).toEqual({ [`${WS}from-ai/report/week.md`]: body });
    expect(w.uploads.map((u) => [u.name, u.type, new TextDecoder().decode(u.bytes), u.source])).toEqual([["week.txt", "text/plain", body, "drumvale"]]);
    expect(out.endsWith(`已保存到 ${link("week.txt", 1)}`)).toBe(true);
  });

  it("a Windows path is uploaded from this machine's workspace and replaced by its link", async () => {
    const w = world({ [`${WS}from-ai/a.png`]: "png" });
    const out = await processResponseFiles("图片：C:\\Users\\x\\.drumvale\\workspace\\from-ai\\a.png", null, w.deps);
    expect(out).toBe(`图片：${link("a.png", 1)}`);
  });

  it("a folder's files replace the folder, one link a line", async () => {
    const w = world({ [`${WS}from-ai/set/1.png`]: "1", [`${WS}from-ai/set/2.png`]: "2" });
    const out = await processResponseFiles("都在 from-ai/set/ 里", null, w.deps);
    expect(out).toBe(`都在 \n${link("1.png", 1)}\n${link("2.png", 2)}\n 里`);
  });

  it("sealed for the phone: the upload opens only with its key", async () => {
    const panel = newPair();
    const phone = newPair();
    const w = world({ [`${WS}from-ai/a.png`]: "pixels" });
    await processResponseFiles("from-ai/a.png", { recipientPublicKey: phone.publicKey, senderSecretKey: panel.secretKey }, w.deps);
    expect(w.uploads[0].type).toBe(SEALED_FILE_MIME);
    expect(new TextDecoder().decode(decryptFileBytes(w.uploads[0].bytes, phone.secretKey, panel.publicKey))).toBe("pixels");
  });

  it.each([
    ["an unusable key: nothing is uploaded", { recipientPublicKey: "bad", senderSecretKey: newPair().secretKey }, undefined, 0],
    ["a link to another host is not kept", null, () => "@evil.test/x", 1],
    ["an absolute link is not kept", null, () => "http://evil.test/x", 1],
  ])("%s; the path stays", async (_name, keys, uploadUrl, uploadCount) => {
    const w = world({ [`${WS}from-ai/a.png`]: "x" }, { uploadUrl });
    expect(await processResponseFiles("from-ai/a.png", keys, w.deps)).toBe("from-ai/a.png");
    expect(w.uploads).toHaveLength(uploadCount);
  });

  it("a reply without paths is given back unchanged", async () => {
    const w = world({});
    expect(await processResponseFiles("just text /tmp/a.png", null, w.deps)).toBe("just text /tmp/a.png");
  });
});
