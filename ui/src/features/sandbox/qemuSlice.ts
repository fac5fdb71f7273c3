// The QEMU runtime's part of the store: whether it is installed, installing and removing it.
import { desktopOnly, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { commandCall, type Slice } from "../../store/sliceTools";
import type { QemuInstallStatus } from "./sandboxCommands";

export interface QemuSlice {
  qemuInstallStatus: QemuInstallStatus | null;
  qemuInstalling: boolean;

  checkQemuInstalled: () => Promise<QemuInstallStatus | undefined>;
  installQemuRuntime: (useChinaMirror: boolean) => Promise<void>;
  uninstallQemu: () => Promise<void>;
}

export const createQemuSlice: Slice<QemuSlice> = (set) => ({
  qemuInstallStatus: null,
  qemuInstalling: false,

  checkQemuInstalled: desktopOnly(undefined, async () => {
    try {
      const status = await invokeCommand("check_qemu_installed");
      set({ qemuInstallStatus: status ?? null });
      return status;
    } catch (error) {
      console.error("Failed to check QEMU status:", error);
      return undefined;
    }
  }),
  installQemuRuntime: desktopOnly(undefined, async (useChinaMirror: boolean) => {
    set({ qemuInstalling: true });
    try {
      await commandCall("install QEMU runtime", "install_qemu_runtime", { useChinaMirror });
      const status = await commandCall("check QEMU status", "check_qemu_installed");
      set({ qemuInstallStatus: status ?? null });
    } finally {
      set({ qemuInstalling: false });
    }
  }),
  uninstallQemu: desktopOnly(undefined, async () => {
    await commandCall("uninstall QEMU", "uninstall_qemu");
    set({ qemuInstallStatus: null });
  }),
});
