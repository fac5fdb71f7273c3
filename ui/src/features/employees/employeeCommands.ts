// The native commands of the employee jobs: the local employees store and the workspace
// (src/workspace), typed for the command map, and the default EmployeeCommands over them.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { getHomeDir } from "../../lib/hostBridge/hostCommands";
import type { EmployeeCommands, LocalEmployee } from "./types";

export interface WorkspaceFileData {
  data_base64: string;
  filename: string;
  mime_type: string;
  size: number;
}

export interface EmployeesCommands {
  // the local employees store
  list_local_employees: Command<NoArgs, LocalEmployee[]>;
  add_local_employee: Command<
    {
      deviceId: string;
      agentId: string;
      name: string;
      soulTemplate: string;
      specialty: string;
      skills?: string[] | null;
      owner?: string;
    },
    unknown
  >;
  set_local_employee_owner: Command<{ deviceId: string; owner: string }, string | null>;
  // `account`: the address the removal is made for (the panel removes only for the
  // employee's recorded owner); without it, the account the panel follows.
  remove_local_employee: Command<{ agentId: string; account?: string }, unknown>;

  // workspace files, task workspaces and media
  list_workspace_files: Command<{ dirPath: string }, string[]>;
  read_workspace_file: Command<{ filePath: string }, WorkspaceFileData>;
  write_workspace_text_file: Command<{ filePath: string; content: string }, null>;
  zip_workspace_files: Command<{ filePaths: string[]; zipFilename: string }, WorkspaceFileData>;
  save_media_to_workspace: Command<{ dataBase64: string; filename: string }, string>;
  create_task_workspace: Command<{ taskId: string }, string>;
  read_task_progress: Command<NoArgs, string | null>;
}

// Writes a text file in the agent workspace.
export function writeWorkspaceTextFile(filePath: string, content: string): Promise<unknown> {
  return invokeCommand("write_workspace_text_file", { filePath, content });
}

export const employeeCommands: EmployeeCommands = {
  listLocalEmployees: async () => (await invokeCommand("list_local_employees")) ?? [],
  addLocalEmployee: (args) => invokeCommand("add_local_employee", args),
  setLocalEmployeeOwner: async (deviceId, owner) => (await invokeCommand("set_local_employee_owner", { deviceId, owner })) ?? null,
  removeLocalEmployee: (agentId, account) => invokeCommand("remove_local_employee", { agentId, account }),
  writeWorkspaceTextFile,
  getHomeDir,
};
