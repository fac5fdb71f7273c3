import { describe, expect, it } from "vitest";
import { TABLE_CODES, loadedTranslations, lookupText } from "../../i18n/languages";
import { SKILL_CATALOG, SKILL_CATEGORIES, detailStem } from "./skillCatalog";
import { categoryCounts, filterCatalog, isSkillEnabled } from "./skillFilter";

const byId = new Map(SKILL_CATALOG.map((s) => [s.id, s]));
const ids = (pred: (s: (typeof SKILL_CATALOG)[number]) => boolean) => SKILL_CATALOG.filter(pred).map((s) => s.id);

describe("skill catalogue data", () => {
  it("holds 80 distinct rows in 14 categories, in category order", () => {
    expect(SKILL_CATALOG).toHaveLength(80);
    expect(byId.size).toBe(80);
    expect(SKILL_CATEGORIES.map((c) => c.id)).toEqual([
      "daily", "productivity", "social", "coding", "web", "creative", "smart-home",
      "finance", "automation", "system", "learning", "shopping", "health", "entertainment",
    ]);
    const order = SKILL_CATEGORIES.map((c) => c.id);
    const seen = SKILL_CATALOG.map((s) => order.indexOf(s.category));
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect([...categoryCounts().values()]).toEqual([6, 9, 6, 7, 7, 7, 5, 4, 5, 5, 6, 4, 4, 5]);
  });

  it.each([
    ["bundled", (s: (typeof SKILL_CATALOG)[number]) => s.bundled, 16],
    ["premium", (s: (typeof SKILL_CATALOG)[number]) => s.isPremium, 8],
    ["requires setup", (s: (typeof SKILL_CATALOG)[number]) => s.requiresSetup, 38],
    ["not long running", (s: (typeof SKILL_CATALOG)[number]) => !s.isLongRunning, 30],
    ["medium", (s: (typeof SKILL_CATALOG)[number]) => s.difficulty === "medium", 20],
    ["advanced", (s: (typeof SKILL_CATALOG)[number]) => s.difficulty === "advanced", 9],
    ["three examples", (s: (typeof SKILL_CATALOG)[number]) => s.useCases.length === 3, 16],
  ])("flags %s on the listed rows", (_name, pred, count) => {
    expect(ids(pred)).toHaveLength(count);
  });

  it("keeps the given flags of a few telling rows", () => {
    expect(byId.get("computer-use")).toMatchObject({ bundled: true, isPremium: true, requiresSetup: true, difficulty: "advanced" });
    expect(byId.get("weather")).toMatchObject({ name: "Weather", icon: "🌤️", bundled: true, isLongRunning: true, difficulty: "easy" });
    expect(byId.get("file-edit")?.useCases).toEqual(["skillDetails.fileEditUse1", "skillDetails.fileEditUse2", "skillDetails.fileEditUse3"]);
    expect(detailStem("package-tracking")).toBe("packageTracking");
  });

  it("finds every key it uses in every translation table", () => {
    const keys = [
      ...SKILL_CATEGORIES.flatMap((c) => [c.nameKey, c.descKey]),
      ...SKILL_CATALOG.flatMap((s) => [s.description, s.valueProposition, ...s.useCases]),
    ];
    const missing = TABLE_CODES.flatMap((code) =>
      keys.filter((k) => lookupText(loadedTranslations(code), k) === k).map((k) => `${code}:${k}`),
    );
    expect(missing).toEqual([]);
  });
});

describe("catalogue filter", () => {
  const en = loadedTranslations("en");
  const zh = loadedTranslations("zh-CN");

  it("finds calendar by id and name, and a description word only in its language", () => {
    expect(filterCatalog(en, "all", "CALENDAR").map((s) => s.id)).toContain("calendar");
    expect(filterCatalog(en, "all", "google cal").map((s) => s.id)).toEqual(["calendar"]);
    const zhWord = lookupText(zh, "skillDetails.weatherDesc").slice(0, 2);
    expect(filterCatalog(zh, "all", zhWord).map((s) => s.id)).toContain("weather");
    expect(filterCatalog(en, "all", zhWord)).toEqual([]);
  });

  it("keeps only the chosen category, and counts ignore the search", () => {
    expect(new Set(filterCatalog(en, "finance", "").map((s) => s.category))).toEqual(new Set(["finance"]));
    expect(filterCatalog(en, "finance", "weather")).toEqual([]);
    expect(categoryCounts().get("finance")).toBe(4);
  });

  it.each([
    [[{ name: "Web-Search", enabled: true }], "web-search", true],
    [[{ name: "weather", enabled: false }], "weather", false],
    [[{ name: "email", enabled: false }, { name: "email", enabled: true }], "email", false],
    [[{ name: "bash", enabled: "yes" }], "bash", false],
    [[], "memory", false],
  ])("enabled from the first listed entry %#", (skills, id, expected) => {
    expect(isSkillEnabled(skills, id)).toBe(expected);
  });
});
