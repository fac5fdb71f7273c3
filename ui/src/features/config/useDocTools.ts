import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { readDocTools, type DocToolInfo, type StepProgress } from "./configTabCommands";
import { showInstallFailure, useInstallProgress } from "./useInstallProgress";

export const DOC_TOOLS_STEP = "doc-tools";

export interface DocToolsState {
  tools: DocToolInfo[] | null;
  checking: boolean;
  installing: boolean;
  progress: StepProgress | null;
  error: string | null;
  check: () => Promise<void>;
  install: () => Promise<void>;
}

// The document tools: checked when the tab opens and on request, installed on request with
// the installation's progress events.
export function useDocTools(): DocToolsState {
  const [tools, setTools] = useState<DocToolInfo[] | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<StepProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const check = useCallback(async () => {
    setChecking(true);
    setError(null);
    try {
      const rows = readDocTools(await invokeCommand("check_doc_tools"));
      if (live.current) setTools(rows);
    } catch (failure) {
      if (live.current) setError(String(failure));
    } finally {
      if (live.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void check();
    return () => {
      live.current = false;
    };
  }, [check]);

  useInstallProgress(DOC_TOOLS_STEP, {
    progress: setProgress,
    failed: showInstallFailure(setError, setInstalling),
    done: () => {
      setInstalling(false);
      void check();
    },
  });

  const install = async () => {
    setInstalling(true);
    setError(null);
    setProgress(null);
    try {
      const rows = readDocTools(await invokeCommand("install_doc_tools"));
      if (live.current && rows) setTools(rows);
    } catch (failure) {
      if (live.current) setError(String(failure));
    } finally {
      if (live.current) setInstalling(false);
    }
  };

  return { tools, checking, installing, progress, error, check, install };
}

// The command that installs the missing tools by hand on this system: the same apt-get run
// the installation makes (with catdoc, the .doc reader extraction uses).
export function manualInstallCommand(tools: readonly DocToolInfo[]): string {
  const packages = tools.filter((tool) => !tool.installed && tool.apt_package).map((tool) => tool.apt_package);
  return ["sudo apt-get install -y", ...new Set([...packages, "catdoc"])].join(" ");
}
