import { useEffect, useMemo, useState } from "react";
import { ChevronDown, ChevronUp, RefreshCw, Search } from "lucide-react";
import { useTranslations } from "../../i18n";
import { useAppStore } from "../../store/appStore";
import { SkillCard } from "./SkillCard";
import { SKILL_CATALOG, SKILL_CATEGORIES, type CatalogSkill } from "./skillCatalog";
import { lookupText as lookup } from "../../i18n/languages";
import { categoryCounts, filterCatalog, isSkillEnabled } from "./skillFilter";

const COLORS: Record<string, string> = {
  orange: "#f97316",
  blue: "#3b82f6",
  pink: "#ec4899",
  green: "#22c55e",
  purple: "#a855f7",
  cyan: "#06b6d4",
  yellow: "#eab308",
  red: "#ef4444",
  gray: "#6b7280",
  indigo: "#6366f1",
  emerald: "#10b981",
  rose: "#f43f5e",
  violet: "#8b5cf6",
};

const COUNTS = categoryCounts();

type Text = (key: string) => string;

// The skills tab: the catalogue with its category filter and search; the store's skill list
// only decides which rows carry "Enabled".
export function SkillsPage() {
  const t = useTranslations();
  const text = (key: string) => lookup(t, key);
  const refreshSkills = useAppStore((s) => s.refreshSkills);
  const [category, setCategory] = useState("all");
  const [search, setSearch] = useState("");

  useEffect(() => {
    void refreshSkills();
  }, [refreshSkills]);

  const rows = useMemo(() => filterCatalog(t, category, search), [t, category, search]);

  return (
    <div className="space-y-4 p-6" data-testid="skills-page">
      <SkillsHeader text={text} />
      <label className="flex items-center gap-2 rounded border border-border px-3 py-2">
        <Search size={16} aria-hidden />
        <input
          type="search"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder={text("skills.searchPlaceholder")}
          aria-label={text("skills.searchPlaceholder")}
          className="flex-1 bg-transparent outline-none"
        />
      </label>
      <CategoryFilter text={text} category={category} onCategory={setCategory} />
      <SkillRows text={text} rows={rows} category={category} />
      <div className="rounded-lg border border-border p-4">
        <p className="font-medium">{text("skills.aboutSkills")}</p>
        <p className="text-sm text-text-secondary">{text("skills.aboutSkillsDesc")}</p>
      </div>
    </div>
  );
}

// The title and the refresh of the store's skill list.
function SkillsHeader({ text }: { text: Text }) {
  const loading = useAppStore((s) => s.skillsLoading);
  const refreshSkills = useAppStore((s) => s.refreshSkills);
  return (
    <header className="flex items-start justify-between gap-4">
      <div>
        <h2 className="text-lg font-semibold">{text("skills.catalog")}</h2>
        <p className="text-sm text-text-secondary">{text("skills.catalogDesc")}</p>
      </div>
      <button
        type="button"
        aria-label={text("common.refresh")}
        disabled={loading}
        onClick={() => void refreshSkills()}
        className="rounded p-2 hover:bg-background-secondary disabled:opacity-50"
      >
        <RefreshCw size={16} className={loading ? "animate-spin" : ""} />
      </button>
    </header>
  );
}

// The category filter, folded until opened; counts are over the whole catalogue.
function CategoryFilter({ text, category, onCategory }: { text: Text; category: string; onCategory: (id: string) => void }) {
  const [filterOpen, setFilterOpen] = useState(false);
  const filterButton = (id: string, label: string, count: number, color?: string) => (
    <button
      key={id}
      type="button"
      aria-pressed={category === id}
      onClick={() => onCategory(id)}
      style={category === id && color ? { backgroundColor: color, color: "white" } : undefined}
      className={`rounded-full border border-border px-3 py-1 text-sm ${category === id && !color ? "bg-accent-green/15" : ""}`}
    >
      {label} ({count})
    </button>
  );
  return (
    <>
      <button type="button" aria-expanded={filterOpen} onClick={() => setFilterOpen((o) => !o)} className="flex items-center gap-1 text-sm">
        {text("skills.filterByCategory")} {filterOpen ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
      </button>
      {filterOpen && (
        <div className="flex flex-wrap gap-2" data-testid="skill-filter">
          {filterButton("all", text("skills.allCategories"), SKILL_CATALOG.length)}
          {SKILL_CATEGORIES.map((c) => filterButton(c.id, `${c.icon} ${text(c.nameKey)}`, COUNTS.get(c.id) ?? 0, COLORS[c.color]))}
        </div>
      )}
    </>
  );
}

// The rows found: by category under "all", else one grid; one card open at a time.
function SkillRows({ text, rows, category }: { text: Text; rows: CatalogSkill[]; category: string }) {
  const skills = useAppStore((s) => s.skills);
  const [expanded, setExpanded] = useState<string | null>(null);
  const grid = (list: CatalogSkill[]) => (
    <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3">
      {list.map((s) => (
        <SkillCard
          key={s.id}
          skill={s}
          enabled={isSkillEnabled(skills, s.id)}
          expanded={expanded === s.id}
          onToggle={() => setExpanded((cur) => (cur === s.id ? null : s.id))}
        />
      ))}
    </div>
  );

  if (rows.length === 0)
    return (
      <div className="py-8 text-center">
        <p className="font-medium">{text("skills.noResults")}</p>
        <p className="text-sm text-text-secondary">{text("skills.noResultsDesc")}</p>
      </div>
    );
  if (category !== "all") return grid(rows);
  return SKILL_CATEGORIES.map((c) => {
    const list = rows.filter((s) => s.category === c.id);
    if (list.length === 0) return null;
    return (
      <section key={c.id} data-testid={`skill-section-${c.id}`} className="space-y-2">
        <h3 className="font-semibold">
          {c.icon} {text(c.nameKey)}
        </h3>
        <p className="text-sm text-text-secondary">{text(c.descKey)}</p>
        {grid(list)}
      </section>
    );
  });
}
