// The installation's part of the store: the environment check and the setup wizard's
// progress.
import { desktopOnly } from "../../lib/hostBridge/hostBridge";
import { commandCall, type Slice } from "../../store/sliceTools";
import type { EnvironmentInfo } from "./installCommands";

export interface InstallSlice {
  environment: EnvironmentInfo | null;
  environmentLoading: boolean;
  wizardCompleted: boolean;
  setupProgress: unknown;

  checkEnvironment: () => Promise<EnvironmentInfo | null | undefined>;
  setSetupProgress: (value: unknown) => void;
  setWizardCompleted: (value: boolean) => void;
}

export const createInstallSlice: Slice<InstallSlice> = (set) => ({
  environment: null,
  environmentLoading: false,
  wizardCompleted: false,
  setupProgress: null,

  // The environment also tells the run mode.
  checkEnvironment: desktopOnly(null, async () => {
    set({ environmentLoading: true });
    try {
      const env = await commandCall("check environment", "check_environment");
      set({ environment: env ?? null, ...(env?.run_mode ? { runMode: env.run_mode } : {}) });
      return env;
    } finally {
      set({ environmentLoading: false });
    }
  }),
  setSetupProgress: (value) => set({ setupProgress: value }),
  setWizardCompleted: (value) => set({ wizardCompleted: value }),
});
