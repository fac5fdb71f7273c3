// The workspace paths an agent reply names, and the rebuilding of a text file the agent
// only wrote into its reply. Pure text work; the patterns are the product's own.
const PATH_CHARS = String.raw`[^\s"'\x60\]]`;
const ABSOLUTE = new RegExp(String.raw`(?:\/|[A-Z]:\\)${PATH_CHARS}*?\.drumvale[\\/]workspace[\\/]${PATH_CHARS}*\.[A-Za-z0-9]{1,10}`, "g");
const LEFT = String.raw`(?:^|[^\w/.\-])`;
const RELATIVE = new RegExp(String.raw`${LEFT}(from-ai\/${PATH_CHARS}*\.[A-Za-z0-9]{1,10})`, "gm");
const FOLDER = new RegExp(String.raw`${LEFT}(from-ai\/${PATH_CHARS}+\/)(?=[\s"'\x60\]]|$)`, "gm");

export const TEXT_EXTENSIONS = new Set("md txt html markdown rst css js ts py sh json xml yaml yml csv sql go rs java c cpp h srt toml ini bat r".split(" "));

export interface ReplyPath {
  path: string; // the file in this machine's workspace
  written?: string; // how the reply wrote it, when that differs
}

const unique = <T,>(items: T[]): T[] => [...new Set(items)];

export const workspaceOf = (home: string): string => `${home.replace(/[\\/]+$/, "")}/.drumvale/workspace/`;

export function absolutePaths(reply: string, home: string): ReplyPath[] {
  return unique(reply.match(ABSOLUTE) ?? []).map((written) => {
    const tail = written.split(/\.drumvale[\\/]workspace[\\/]/).slice(1).join("/.drumvale/workspace/").replace(/\\/g, "/");
    const path = workspaceOf(home) + tail;
    return path === written ? { path } : { path, written };
  });
}

export const relativePaths = (reply: string, home: string): ReplyPath[] =>
  unique([...reply.matchAll(RELATIVE)].map((m) => m[1])).map((written) => ({ path: workspaceOf(home) + written, written }));

export const outputFolders = (reply: string): string[] => unique([...reply.matchAll(FOLDER)].map((m) => m[1]));

export const baseName = (path: string): string => path.split(/[\\/]/).pop() ?? path;
export const extensionOf = (path: string): string => (/\.([A-Za-z0-9]+)$/.exec(path)?.[1] ?? "").toLowerCase();

// Every occurrence in backquotes first, then every plain one.
export const replaceAllOf = (text: string, what: string, by: string): string => text.split(`\`${what}\``).join(by).split(what).join(by);

const PLEASANTRY = /^(好的|当然|以下|我来|没问题|Sure|Here|I'll|Let me|OK|Alright|很高兴|嗯|那|接下来)[，,！!.:：]?/;
const CLOSING = /^(已保存|文件已|已创建|saved|created|希望|如果[你您]|需要|让我|还有|随时|Feel free|Let me know|Hope|I hope|Is there)/;
const CLOSING_ANYWHERE = /保存到|发送给|已完成|写入到/;
export const MIN_REBUILT_CHARS = 50;

// The content of a file the reply shows above the line that names it; null when there is
// too little of it.
export function rebuiltContent(reply: string, path: ReplyPath, pathCount: number): string | null {
  const lines = reply.split("\n");
  const names = [path.written ?? path.path, baseName(path.path)];
  const at = lines.findIndex((l) => names.some((n) => l.includes(n)));
  if (at < 0) return null;
  let start = 0;
  let fromTop = true;
  if (pathCount > 1) {
    for (let i = at - 1; i >= 0; i--) {
      if (lines[i].includes("from-ai/") && !names.some((n) => lines[i].includes(n))) {
        start = i + 1;
        fromTop = false;
        break;
      }
    }
  }
  let body = lines.slice(start, at);
  if (fromTop) while (body.length && (body[0].trim() === "" || PLEASANTRY.test(body[0].trim()))) body = body.slice(1);
  const dropTail = (l: string) => l.trim() === "" || l.trim() === "---" || CLOSING.test(l.trim()) || CLOSING_ANYWHERE.test(l);
  while (body.length && dropTail(body[body.length - 1])) body = body.slice(0, -1);
  const text = body.join("\n").trim();
  return text.length >= MIN_REBUILT_CHARS ? text : null;
}
