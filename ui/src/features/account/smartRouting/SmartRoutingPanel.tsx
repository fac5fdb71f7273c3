import { ArrowRight, ChevronDown, ChevronUp, DollarSign, Search, Settings, Target } from "lucide-react";
import { memo, useCallback, useMemo, useState } from "react";
import { lookupText, useTranslations } from "../../../i18n";
import {
  MODEL_CATEGORIES, badgeStyle, chipCounts, formatPointPrice, visibleGroups, type CategoryFilter, type RoutedModel,
} from "./models";

type Lookup = (key: string) => string;

// The tab's texts: the key in `apiKeys` of the current table (the models' keys are data).
function useApiKeysText(): { text: Lookup; noResults: string } {
  const t = useTranslations();
  const table = t.apiKeys;
  const skills = (t.skills ?? {}) as Record<string, string | undefined>;
  return useMemo(
    () => ({ text: (key: string) => lookupText(table, key), noResults: skills.noResults ?? "No matching results" }),
    [table, skills],
  );
}

function PriceLine({ model, text }: { model: RoutedModel; text: Lookup }) {
  const number = (value: number | undefined, plain = false) => (
    <span className="font-mono text-accent-green">{plain ? String(value) : formatPointPrice(value ?? 0)}</span>
  );
  if (model.category === "llm") {
    return (
      <span>
        {text("input")} {number(model.inputPrice)} · {text("output")} {number(model.outputPrice)} {text("ptsPerMillion")}
      </span>
    );
  }
  if (model.category === "image") return <span>{number(model.imagePrice, true)} {text("ptsPerImage")}</span>;
  const price = model.category === "video" ? model.videoPrice : model.audioPrice;
  return <span>{number(price, true)} {text("ptsPerSecond")}</span>;
}

interface CardProps {
  model: RoutedModel;
  expanded: boolean;
  onToggle: (id: string) => void;
  text: Lookup;
}

// Kept as it is while only the search or another card changes.
const ModelCard = memo(function ModelCard({ model, expanded, onToggle, text }: CardProps) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-expanded={expanded}
      data-testid={`model-${model.id}`}
      onClick={() => onToggle(model.id)}
      onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && onToggle(model.id)}
      className="cursor-pointer rounded-lg border border-border p-3 hover:bg-background-secondary"
    >
      <div className="flex items-start gap-2">
        <div className="flex-1 space-y-1">
          <div className="flex items-center gap-2">
            <span className="font-medium">{model.name}</span>
            <span className={`rounded px-1.5 text-xs ${badgeStyle(model.provider)}`}>{model.provider}</span>
          </div>
          <p className="text-sm text-foreground-secondary">{text(model.descKey)}</p>
          <p className="text-sm" data-testid="price-line">
            <PriceLine model={model} text={text} />
          </p>
          <div className="flex flex-wrap gap-1">
            {model.tags.map((tag) => (
              <span key={tag} className="rounded bg-accent-green/10 px-1.5 text-xs text-accent-green">
                {text(tag)}
              </span>
            ))}
          </div>
        </div>
        {expanded ? <ChevronUp size={16} /> : <ChevronDown size={16} />}
      </div>
      {expanded && (
        <div className="mt-3 space-y-2 border-t border-border pt-2 text-sm">
          <div className="font-medium">{text("details")}</div>
          <p>{text(model.detailKey)}</p>
          <div className="font-medium">{text("useCases")}</div>
          <p>{text(model.useCasesKey)}</p>
        </div>
      )}
    </div>
  );
});

const VALUE_CARDS = [
  [DollarSign, "text-green-500", "valueSaveTitle", "valueSaveDesc"],
  [Settings, "text-blue-500", "valueNoConfigTitle", "valueNoConfigDesc"],
  [Target, "text-purple-500", "valueAutoTitle", "valueAutoDesc"],
] as const;

function Pitch({ text }: { text: Lookup }) {
  const scene = (n: 1 | 2) => (
    <div className="space-y-1 text-sm">
      <div className="font-medium">{text(`comparisonScene${n}Title`)}</div>
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 rounded-full bg-red-500" /> {text(`comparisonScene${n}Direct`)}
      </div>
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 rounded-full bg-green-500" /> {text(`comparisonScene${n}Smart`)}
      </div>
      <div className="flex items-center gap-1 text-accent-green">
        <ArrowRight size={14} /> {text(`comparisonScene${n}Save`)}
      </div>
    </div>
  );
  return (
    <>
      <header>
        <h2 className="text-lg font-semibold">{text("title")}</h2>
        <p className="text-sm text-foreground-secondary">{text("subtitle")}</p>
      </header>
      <div className="grid grid-cols-3 gap-3">
        {VALUE_CARDS.map(([Icon, colour, title, desc]) => (
          <div key={title} className="rounded-lg border border-border p-3">
            <Icon size={18} className={colour} />
            <div className="font-medium">{text(title)}</div>
            <p className="text-xs text-foreground-secondary">{text(desc)}</p>
          </div>
        ))}
      </div>
      <section className="rounded-lg border border-border p-3">
        <div className="mb-2 font-medium">{text("comparisonTitle")}</div>
        <div className="grid grid-cols-2 gap-3">
          {scene(1)}
          {scene(2)}
        </div>
      </section>
    </>
  );
}

// The settings tab "api-keys": the pitch, the comparison and the price list with its chips
// and search. Its state starts afresh each time the tab is shown.
export function SmartRoutingPanel() {
  const { text, noResults } = useApiKeysText();
  const [filter, setFilter] = useState<CategoryFilter>("all");
  const [expanded, setExpanded] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const toggle = useCallback((id: string) => setExpanded((open) => (open === id ? null : id)), []);
  const counts = chipCounts(query, text);
  const groups = visibleGroups(filter, query, text);
  const label = (id: CategoryFilter) => text(MODEL_CATEGORIES.find(([candidate]) => candidate === id)![1]);

  return (
    <div className="space-y-4 p-4" data-testid="smart-routing-panel">
      <Pitch text={text} />
      <div className="flex flex-wrap gap-2">
        {MODEL_CATEGORIES.map(([id]) => (
          <button
            key={id}
            type="button"
            aria-pressed={filter === id}
            onClick={() => setFilter(id)}
            className={`rounded-full border px-3 py-1 text-sm ${filter === id ? "border-accent-green bg-accent-green text-white" : "border-border"}`}
          >
            {label(id)} <span data-testid={`chip-count-${id}`}>{counts[id]}</span>
          </button>
        ))}
      </div>
      <label className="flex items-center gap-2 rounded border border-border px-2 py-1">
        <Search size={14} />
        <input
          type="search"
          value={query}
          placeholder={text("searchPlaceholder")}
          onChange={(event) => setQuery(event.target.value)}
          className="flex-1 bg-transparent outline-none"
        />
      </label>
      {groups.length === 0 ? (
        <p className="py-8 text-center text-sm text-foreground-secondary">{noResults}</p>
      ) : (
        groups.map((group) => (
          <section key={group.category} className="space-y-2">
            <h3 className="font-medium">{`${label(group.category)} (${group.models.length})`}</h3>
            {group.models.map((model) => (
              <ModelCard
                key={model.id}
                model={model}
                text={text}
                expanded={expanded === model.id}
                onToggle={toggle}
              />
            ))}
          </section>
        ))
      )}
    </div>
  );
}
