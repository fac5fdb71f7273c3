// Finds the workspace files an agent reply names, uploads them (sealed for the phone when
// it has a key; as one ZIP archive above 5 files) and puts their links in the reply. A file
// that cannot be uploaded stays as its path.
import type { WorkspaceFileData } from "../../employees/employeeCommands";
import type { Logger } from "../../../lib/logger/logger";
import { fileBytes, markdownLink, uploadBytes, uploadForm, type Uploaded } from "./fileUpload";
import { absolutePaths, baseName, extensionOf, outputFolders, rebuiltContent, relativePaths, replaceAllOf, TEXT_EXTENSIONS, workspaceOf, type ReplyPath } from "./replyPaths";
import type { ServiceHttp } from "./serviceRequests";
import type { FileKeys } from "./types";

export type WorkspaceFile = WorkspaceFileData;

export interface ReplyFileCommands {
  getHomeDir: () => Promise<string>;
  readWorkspaceFile: (filePath: string) => Promise<WorkspaceFile>;
  listWorkspaceFiles: (dirPath: string) => Promise<string[]>;
  writeWorkspaceTextFile: (filePath: string, content: string) => Promise<unknown>;
  zipWorkspaceFiles: (filePaths: string[], zipFilename: string) => Promise<WorkspaceFile>;
}

export interface ReplyFileDeps {
  http: ServiceHttp;
  commands: ReplyFileCommands;
  now: () => number;
  log: Logger;
}

export const ZIP_ABOVE = 5;
export const UNKNOWN_HOME = "/Users/unknown";

export const archiveName = (now: number): string => `files-${new Date(now).toISOString().replace(/[-:T]/g, "").slice(0, 14)}.zip`;

export async function processResponseFiles(reply: string, keys: FileKeys | null, deps: ReplyFileDeps): Promise<string> {
  const home = await deps.commands.getHomeDir().catch(() => UNKNOWN_HOME) || UNKNOWN_HOME;
  const paths: ReplyPath[] = [];
  const add = (p: ReplyPath) => paths.some((q) => q.path === p.path) || paths.push(p);
  absolutePaths(reply, home).forEach(add);
  if (paths.some((p) => p.written)) deps.log.info("Normalized cross-platform paths");
  relativePaths(reply, home).forEach(add);
  const folders = new Map<string, string[]>();
  for (const folder of outputFolders(reply)) {
    try {
      const files = await deps.commands.listWorkspaceFiles(workspaceOf(home) + folder);
      if (files.length === 0) continue;
      folders.set(folder, files);
      files.forEach((path) => add({ path }));
    } catch (error) {
      deps.log.warn("Failed to list workspace directory", { folder, error: String(error) });
    }
  }
  if (paths.length === 0) return reply;
  deps.log.info(`Found ${paths.length} workspace file path(s) in response`);
  await rebuildMissingTextFiles(reply, paths, deps);

  const upload = (p: ReplyPath) => uploadWorkspaceFile(p.path, keys, deps);
  const link = (text: string, p: ReplyPath, by: string) => (p.written ? replaceAllOf(replaceAllOf(text, p.path, by), p.written, by) : replaceAllOf(text, p.path, by));
  let text = reply;
  const zips = paths.filter((p) => p.path.toLowerCase().endsWith(".zip"));
  const others = paths.filter((p) => !p.path.toLowerCase().endsWith(".zip"));
  if (others.length > ZIP_ABOVE) {
    for (const p of zips) {
      const u = await upload(p);
      if (u) text = link(text, p, markdownLink(u));
    }
    const bundle = await uploadArchive(others, keys, deps);
    for (const p of others) {
      if (bundle) text = link(text, p, baseName(p.path));
      else {
        const u = await upload(p);
        if (u) text = link(text, p, markdownLink(u));
      }
    }
    if (bundle) text += `\n\n[${bundle.name}（共 ${others.length} 个文件）](${bundle.uploaded.link})`;
  } else {
    const uploads = await Promise.all(paths.map(async (p) => ({ p, u: await upload(p) })));
    for (const { p, u } of uploads) if (u) text = link(text, p, markdownLink(u));
    for (const [folder, files] of folders) {
      const links = uploads.filter(({ p, u }) => u && files.includes(p.path)).map(({ u }) => markdownLink(u!));
      if (links.length) text = replaceAllOf(text, folder, `\n${links.join("\n")}\n`);
    }
  }
  deps.log.info("Response files processed");
  return text;
}

async function rebuildMissingTextFiles(reply: string, paths: ReplyPath[], deps: ReplyFileDeps): Promise<void> {
  for (const p of paths) {
    if (!TEXT_EXTENSIONS.has(extensionOf(p.path))) continue;
    const exists = await deps.commands.readWorkspaceFile(p.path).then(() => true, () => false);
    if (exists || paths.length > 3) continue;
    const content = rebuiltContent(reply, p, paths.length);
    if (!content) continue;
    await deps.commands.writeWorkspaceTextFile(p.path, content).then(
      () => deps.log.info("Created missing file from response content (AI fallback)", { path: p.path }),
      (e) => deps.log.warn("Failed to create missing file", { error: String(e) }),
    );
  }
}

export async function uploadWorkspaceFile(path: string, keys: FileKeys | null, deps: ReplyFileDeps): Promise<Uploaded | null> {
  try {
    const file = await deps.commands.readWorkspaceFile(path);
    const form = uploadForm(file);
    return await uploadBytes(deps.http, fileBytes(file), form.filename, form.mime, keys, deps.log);
  } catch (error) {
    deps.log.warn("Failed to process workspace file", { path, error: String(error) });
    return null;
  }
}

async function uploadArchive(paths: ReplyPath[], keys: FileKeys | null, deps: ReplyFileDeps): Promise<{ name: string; uploaded: Uploaded } | null> {
  const name = archiveName(deps.now());
  try {
    const zip = await deps.commands.zipWorkspaceFiles(paths.map((p) => p.path), name);
    const uploaded = await uploadBytes(deps.http, fileBytes(zip), name, "application/zip", keys, deps.log);
    deps.log.info("ZIP bundle uploaded", { name });
    return { name, uploaded };
  } catch (error) {
    deps.log.warn("ZIP processing failed, falling back to individual uploads", { error: String(error) });
    return null;
  }
}
