import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("skills slice", () => {
  it.each([
    ["toggleSkill", "set_skill_enabled", () => useAppStore.getState().toggleSkill("bash", false), { name: "bash", enabled: false }],
    ["installSkillDeps", "install_skill_deps", () => useAppStore.getState().installSkillDeps("docker"), { name: "docker" }],
  ])("%s calls %s and then lists afresh", async (_action, cmd, run, args) => {
    const host = installMockHost({ [cmd]: () => null, list_skills: () => [{ name: "bash", enabled: false }] });
    await run();
    expect(host.calls.map((c) => c.cmd)).toEqual([cmd, "list_skills"]);
    expect(host.callsOf(cmd)).toEqual([args]);
    expect(useAppStore.getState().skills).toEqual([{ name: "bash", enabled: false }]);
  });

  it("passes a failed toggle on as the plain text and lists nothing", async () => {
    const host = installMockHost({ set_skill_enabled: () => Promise.reject("no such skill"), list_skills: () => [] });
    await expect(useAppStore.getState().toggleSkill("x", true)).rejects.toBe("no such skill");
    expect(host.callsOf("list_skills")).toHaveLength(0);
  });

  it("outside the host only clears the loading flag", async () => {
    useAppStore.setState({ skillsLoading: true, skills: [{ name: "kept" }] });
    await useAppStore.getState().refreshSkills();
    expect(useAppStore.getState()).toMatchObject({ skillsLoading: false, skills: [{ name: "kept" }] });
  });
});
