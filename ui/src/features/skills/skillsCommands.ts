// The skill commands the store calls.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

// A skill as listed; the store passes it through.
export type SkillInfo = Record<string, unknown>;

export interface SkillsCommands {
  list_skills: Command<NoArgs, SkillInfo[]>;
  set_skill_enabled: Command<{ name: string; enabled: boolean }, unknown>;
  install_skill_deps: Command<{ name: string }, unknown>;

  // not called by the page
  get_skill_dependencies: Command<{ name: string }, unknown>;
  get_skill_info: Command<{ name: string }, unknown>;
  list_skills_live: Command<NoArgs, unknown>;
  set_bundled_skills_allowlist: Command<{ skills: string[] }, unknown>;
}
