// What the skills tab shows of the catalogue: the filter, the per-category
// counts and the installed entry of a row.
import { lookupText as lookup } from "../../i18n/languages";
import { SKILL_CATALOG, type CatalogSkill } from "./skillCatalog";
import type { SkillInfo } from "./skillsCommands";

// The rows of the chosen category ("all" for every one) that match the search in their
// name, id or description in the current language.
export function filterCatalog(
  table: unknown,
  category: string,
  search: string,
  catalog: CatalogSkill[] = SKILL_CATALOG,
): CatalogSkill[] {
  const needle = search.toLowerCase();
  return catalog.filter((s) => {
    if (category !== "all" && s.category !== category) return false;
    if (!needle) return true;
    return (
      s.name.toLowerCase().includes(needle) ||
      s.id.toLowerCase().includes(needle) ||
      lookup(table, s.description).toLowerCase().includes(needle)
    );
  });
}

// Rows per category over the whole catalogue, whatever the search.
export function categoryCounts(catalog: CatalogSkill[] = SKILL_CATALOG): Map<string, number> {
  const counts = new Map<string, number>();
  for (const s of catalog) counts.set(s.category, (counts.get(s.category) ?? 0) + 1);
  return counts;
}

// A row is enabled when the first listed skill of its id (ignoring case) is enabled.
export function isSkillEnabled(skills: SkillInfo[], id: string): boolean {
  const entry = skills.find((s) => typeof s.name === "string" && s.name.toLowerCase() === id.toLowerCase());
  return entry?.enabled === true;
}
