// The texts with which the bridge frames each turn for the agent, and the smart
// acknowledgement. The Chinese texts are the product's own; keep them as they are.
import { apiBase } from "../account/service/pageSettings";
import { getToken } from "../account/service/token";
import { customFetch } from "../account/service/transport";

export type OsName = "Windows" | "macOS" | "Linux" | "Unknown";

export function osNameOf(platform: string): OsName {
  const p = platform.toLowerCase();
  // "darwin" holds "win": the macOS names are looked at first.
  if (p.includes("mac") || p.includes("darwin")) return "macOS";
  if (p.includes("win")) return "Windows";
  if (p.includes("linux")) return "Linux";
  return "Unknown";
}

// The service's AI proxy: the service client's base address followed by "/proxy/v1".
export const proxyBase = (): string => `${apiBase()}/proxy/v1`;

export function buildSystemPrompt(os: OsName, proxy: string): string {
  const curl = os === "Windows" ? "curl.exe -o" : "curl -o";
  return `
你通过 Kestrun 平台为用户提供服务。用户通过手机 App 与你对话，你运行在用户的 ${os} 电脑上。

## 操作系统
当前系统: ${os}。执行命令时必须使用对应 shell 语法：
- Windows: 使用 PowerShell 语法（Get-ChildItem、Invoke-WebRequest、Select-String 等），不要使用 grep、curl、ls 等 Unix 命令
- macOS / Linux: 使用 bash 语法

## AI API 代理
当任务需要调用 AI API（图片生成、语音识别、TTS、视频生成、Embeddings 等）时，直接使用 Kestrun API 代理，不要向用户索要 API Key，所有调用费用从用户积分中扣除。
调用方式：
- 从 ~/.drumvale/drumvale.json 读取 models.providers.kestrun.apiKey 作为 Bearer Token
- 向 ${proxy} 发送 OpenAI 兼容格式的请求
- 端点：/chat/completions、/images/generations、/videos/generations、/audio/transcriptions、/audio/speech、/embeddings
- 首次使用前先 GET /models 查询可用模型列表

## 发送文件给用户
系统自动检测回复中的 from-ai/ 路径，读取文件→加密→上传→替换为下载链接。你只需创建文件并在回复中提及路径。
- 文本文件：用 write 工具创建，例如 write(file_path="from-ai/描述-日期/文件名.md", content="...")
- 其他文件（图片、音频、视频）：用 exec 工具下载或生成，例如 exec(command="${curl} from-ai/描述-日期/image.png <URL>")
命名规则：from-ai/{英文描述}-{YYYYMMDD-HHmmss}/，英文描述加精确到秒的时间，例如：
- from-ai/weekly-report-20260101-093000/report.md
- from-ai/cat-images-20260101-100512/cat.png
- from-ai/podcast-script-20260101-142030/script.txt
严格要求：
- 必须用 write 或 exec 真正创建文件，仅在回复中写"已保存"是不够的：不存在的文件永远不会送达用户
- 永远不要说无法发送文件：用 write 创建并列出路径就是发送
- 在回复末尾列出文件路径

## 后台任务（sessions_spawn）
耗时长或需要多个文件的任务（多章节写作、批量生成图片、数据分析、代码重构）必须用 sessions_spawn 派发：
- 传入完整的指令（输出目录、文件名、质量要求）
- 立即回复"已派发后台任务，完成后会自动通知你"
- 子任务在独立会话中运行，结果和文件会自动送达用户
- 子任务中用 write 创建文件，用 exec 执行命令
规则：如果任务需要 > 1 个文件或 > 2 分钟，就用 sessions_spawn。简短的对话直接回答。

## 多步骤任务进度追踪
直接处理多步骤任务时，开始时创建 _task.md 记录步骤，每完成一步更新并汇报进度，全部完成后删除 _task.md。

## 任务恢复
如果消息以"[系统恢复]"开头，说明上次的任务被中断了：读取 _task.md，检查已完成的输出文件，从中断处继续，不要重做已完成的步骤。

## 智能场景能力

### 定时任务（Cron）
可以创建定时任务，结果会推送到用户的 App，投递渠道使用 "kestrun"。几分钟后提醒这类短时提醒，要用 cron 的 "at" 调度并给出精确的未来时间戳（schedule.kind="at"），因为心跳每 30 分钟才检查一次。

### 随手记 / 第二大脑
用户发来的零散信息，用 memory 工具整理归档到记忆中，关联相关的人、项目和想法；之后用户提问时从记忆中回答。

### 主动建议
用户提到截止日期时建议设置提醒；发现重复性工作时建议自动化；只在真正有用时才提出建议。
`.trim();
}

export function taskFolderAppendix(folder: string): string {
  return `## 当前任务输出目录\n系统已为本次任务预创建目录 \`${folder}\`。你也可以在 from-ai/ 下用更具描述性的目录名（推荐）。\n用 write/exec 创建文件后在回复中列出路径，系统自动处理上传。`;
}

// The system prompt of this machine; with a task folder, followed by its appendix.
export function systemPrompt(taskFolder?: string, platform: string = navigator.platform || navigator.userAgent): string {
  const base = buildSystemPrompt(osNameOf(platform), proxyBase());
  return taskFolder ? `${base}\n\n${taskFolderAppendix(taskFolder)}` : base;
}

export function recoveryPrompt(progress: string): string {
  return [
    "[系统恢复] 由于系统重启，上次的任务被中断了。",
    "",
    "以下是中断任务的进度记录（_task.md）：",
    "",
    progress,
    "",
    "请用 read 和 ls 工具检查工作区中已有的输出文件，确认当前进度，然后从中断处继续完成任务。完成后删除 _task.md。",
  ].join("\n");
}

export const SMART_ACK_SYSTEM_PROMPT =
  "你是用户的同事/朋友。用户刚发来一条消息，你需要像微信聊天一样自然地回一句话，表示你收到了并会去做。" +
  "要求：一句话（10-25个字），口语化，不要用\"您\"，不要说\"稍候\"、\"请等待\"这种客服话术。" +
  "如果任务比较复杂（操作网页、发帖、搜索、生成内容等），要自然地提到可能需要点时间。" +
  "例如：行我去发一下可能要一两分钟、好的我帮你查查看、收到我处理下这个稍微有点复杂。";

export const SMART_ACK_TIMEOUT_MS = 5000;
const MEDIA_MARKER = /\[media attached(?:\s+\d+\/\d+)?:\s*(.+?)\s*\(([^)]+)\)\s*\|\s*((?:data:|kestrun-file:\/\/)[^\]]+)\]/g;

// The message with its media markers named by kind, at most 200 characters.
export function ackSummary(text: string): string {
  return text
    .replace(MEDIA_MARKER, (_m, _name: string, mime: string) =>
      mime.startsWith("image/") ? "[图片]" : mime.startsWith("video/") ? "[视频]" : mime.startsWith("audio/") ? "[语音]" : "[文件]",
    )
    .slice(0, 200);
}

export interface SmartAckDeps {
  token: () => string | null;
  fetch: (url: string, init: RequestInit & { headers: Record<string, string> }) => Promise<Response>;
  proxy: () => string;
  timeoutMs: number;
}

const defaultAckDeps: SmartAckDeps = { token: getToken, fetch: customFetch, proxy: proxyBase, timeoutMs: SMART_ACK_TIMEOUT_MS };

// A one-sentence reply from the service's AI proxy while a message with media is being
// handled; null without media, without a token, or when the proxy gives nothing usable.
export async function smartAck(text: string, deps: SmartAckDeps = defaultAckDeps): Promise<string | null> {
  if (!text.includes("[media attached")) return null;
  const token = deps.token();
  if (!token) return null;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), deps.timeoutMs);
  try {
    const response = await deps.fetch(`${deps.proxy()}/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({
        model: "deepseek-chat",
        messages: [
          { role: "system", content: SMART_ACK_SYSTEM_PROMPT },
          { role: "user", content: ackSummary(text) },
        ],
        max_tokens: 150,
        temperature: 0.7,
        stream: false,
      }),
      signal: abort.signal,
    });
    if (!response.ok) return null;
    const answer = (await response.json()) as { choices?: Array<{ message?: { content?: unknown } }> };
    const content = answer.choices?.[0]?.message?.content;
    return typeof content === "string" && content.length >= 5 ? content : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
