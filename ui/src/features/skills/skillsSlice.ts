// The skills' part of the store: the list of skills and the actions on one skill, each
// followed by a fresh list.
import { desktopOnly, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { commandCall, refresher, type Slice } from "../../store/sliceTools";
import type { SkillInfo } from "./skillsCommands";

export interface SkillsSlice {
  skills: SkillInfo[];
  skillsLoading: boolean;

  refreshSkills: () => Promise<void>;
  toggleSkill: (name: string, enabled: boolean) => Promise<void>;
  installSkillDeps: (name: string) => Promise<void>;
}

export const createSkillsSlice: Slice<SkillsSlice> = (set, get) => ({
  skills: [],
  skillsLoading: false,

  refreshSkills: refresher(set, "skillsLoading", () => invokeCommand("list_skills"), "Failed to list skills:", (skills) =>
    set({ skills }),
  ),
  toggleSkill: desktopOnly(undefined, async (name: string, enabled: boolean) => {
    await commandCall("toggle skill", "set_skill_enabled", { name, enabled });
    await get().refreshSkills();
  }),
  installSkillDeps: desktopOnly(undefined, async (name: string) => {
    await commandCall("install skill dependencies", "install_skill_deps", { name });
    await get().refreshSkills();
  }),
});
