import { describe, expect, it, vi } from "vitest";
import { ackSummary, buildSystemPrompt, osNameOf, recoveryPrompt, SMART_ACK_SYSTEM_PROMPT, smartAck, systemPrompt, type SmartAckDeps } from "./prompts";

describe("system prompt", () => {
  it.each([
    ["Win32", "Windows"],
    ["MacIntel", "macOS"],
    ["darwin", "macOS"],
    ["Linux x86_64", "Linux"],
    ["FreeBSD amd64", "Unknown"],
  ])("platform %s reads as %s", (platform, os) => {
    expect(osNameOf(platform)).toBe(os);
    expect(systemPrompt(undefined, platform)).toContain(`你运行在用户的 ${os} 电脑上。`);
  });

  it("names the proxy, the shell of the system, and ends with the task folder when given", () => {
    const text = buildSystemPrompt("Windows", "http://svc/api/v1/proxy/v1");
    expect(text.startsWith("你通过 Kestrun 平台为用户提供服务。")).toBe(true);
    expect(text).toContain("向 http://svc/api/v1/proxy/v1 发送");
    expect(text).toContain("curl.exe -o");
    expect(buildSystemPrompt("Linux", "p")).not.toContain("curl.exe");
    const headings = ["## 操作系统", "## AI API 代理", "## 发送文件给用户", "## 后台任务（sessions_spawn）", "## 多步骤任务进度追踪", "## 任务恢复", "## 智能场景能力"];
    expect(headings.map((h) => text.indexOf(h))).toEqual([...headings.map((h) => text.indexOf(h))].sort((a, b) => a - b));
    expect(text).toContain("如果任务需要 > 1 个文件或 > 2 分钟，就用 sessions_spawn。");
    const withFolder = systemPrompt("/w/from-ai/x/", "Linux");
    expect(withFolder.endsWith(
      "\n\n## 当前任务输出目录\n系统已为本次任务预创建目录 `/w/from-ai/x/`。你也可以在 from-ai/ 下用更具描述性的目录名（推荐）。\n用 write/exec 创建文件后在回复中列出路径，系统自动处理上传。",
    )).toBe(true);
  });

  it("recovery prompt wraps the progress text", () => {
    expect(recoveryPrompt("- [x] 1")).toBe(
      "[系统恢复] 由于系统重启，上次的任务被中断了。\n\n以下是中断任务的进度记录（_task.md）：\n\n- [x] 1\n\n请用 read 和 ls 工具检查工作区中已有的输出文件，确认当前进度，然后从中断处继续完成任务。完成后删除 _task.md。",
    );
  });
});

describe("smartAck", () => {
  const withMedia = "看看 [media attached 1/2: a.png (image/png) | data:image/png;base64,AAA] 和 [media attached: b.pdf (application/pdf) | kestrun-file://f1]";
  const deps = (answer: () => Promise<Response>, token: string | null = "tok") => {
    const fetch = vi.fn((_url: string, _init: RequestInit) => answer());
    return { fetch, deps: { token: () => token, fetch, proxy: () => "http://svc/api/v1/proxy/v1", timeoutMs: 5000 } as SmartAckDeps };
  };
  const ok = (content: unknown) => async () => new Response(JSON.stringify({ choices: [{ message: { content } }] }));

  it("names media by kind in the summary", () => {
    expect(ackSummary(withMedia)).toBe("看看 [图片] 和 [文件]");
    expect(ackSummary("x".repeat(300))).toHaveLength(200);
  });

  it("asks the proxy once with the summary and answers its sentence", async () => {
    const { fetch, deps: d } = deps(ok("好的我帮你看看这个"));
    expect(await smartAck(withMedia, d)).toBe("好的我帮你看看这个");
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("http://svc/api/v1/proxy/v1/chat/completions");
    expect(JSON.parse(String(init.body))).toEqual({
      model: "deepseek-chat",
      messages: [{ role: "system", content: SMART_ACK_SYSTEM_PROMPT }, { role: "user", content: "看看 [图片] 和 [文件]" }],
      max_tokens: 150, temperature: 0.7, stream: false,
    });
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it.each([
    ["no media", "hello", ok("好的我帮你看看这个"), "tok"],
    ["no token", withMedia, ok("好的我帮你看看这个"), null],
    ["a failed status", withMedia, async () => new Response("{}", { status: 500 }), "tok"],
    ["a short answer", withMedia, ok("好的"), "tok"],
    ["a thrown fetch", withMedia, async () => { throw new Error("down"); }, "tok"],
  ])("nothing for %s", async (_n, text, answer, token) => {
    const { fetch, deps: d } = deps(answer as () => Promise<Response>, token as string | null);
    expect(await smartAck(text as string, d)).toBeNull();
    if (text === "hello" || token === null) expect(fetch).not.toHaveBeenCalled();
  });

  it("gives up after the time limit", async () => {
    vi.useFakeTimers();
    const { deps: d } = deps(() => new Promise<Response>(() => {}));
    d.fetch = (_u, init) => new Promise((_r, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    const pending = smartAck(withMedia, d);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await pending).toBeNull();
    vi.useRealTimers();
  });
});
