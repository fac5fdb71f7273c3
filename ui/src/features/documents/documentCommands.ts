// The document tools and the memory search tool (src/workspace/documents and
// src/workspace/search_tool).
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

// What `extract_document_text` answers.
export interface DocumentTextResult {
  text: string;
  chars: number;
  tool_used: string;
  auto_installed: boolean;
  // The tool gave more than the panel reads: `text` holds the first part and says so.
  truncated?: boolean;
}

export interface DocumentCommands {
  check_doc_tools: Command<NoArgs, unknown>;
  install_doc_tools: Command<NoArgs, unknown>;
  extract_document_text: Command<{ dataBase64: string; filename: string; mimeType: string }, DocumentTextResult>;

  check_qmd_status: Command<NoArgs, unknown>;
  install_qmd: Command<{ useChinaMirror?: boolean }, unknown>;
  setup_qmd_index: Command<{ mode?: string }, unknown>;
  uninstall_qmd: Command<NoArgs, unknown>;
}
