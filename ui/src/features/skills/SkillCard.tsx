import { Crown } from "lucide-react";
import { useTranslations } from "../../i18n";
import type { CatalogSkill, Difficulty } from "./skillCatalog";
import { lookupText as lookup } from "../../i18n/languages";

const DIFFICULTY: Record<Difficulty, { label: string; suitable: string; className: string }> = {
  easy: { label: "skills.difficultyEasy", suitable: "skills.suitableForBeginners", className: "bg-green-500/15 text-green-600" },
  medium: {
    label: "skills.difficultyMedium",
    suitable: "skills.suitableForIntermediate",
    className: "bg-yellow-500/15 text-yellow-600",
  },
  advanced: { label: "skills.difficultyAdvanced", suitable: "skills.suitableForAdvanced", className: "bg-red-500/15 text-red-600" },
};

function howToUseKey(skill: CatalogSkill): string {
  if (skill.bundled) return "skills.howToUseBuiltIn";
  if (skill.requiresSetup) return "skills.howToUseSetup";
  return "skills.howToUseExtension";
}

const Badge = ({ className, children }: { className: string; children: React.ReactNode }) => (
  <span className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-xs ${className}`}>{children}</span>
);

export interface SkillCardProps {
  skill: CatalogSkill;
  enabled: boolean;
  expanded: boolean;
  onToggle: () => void;
}

// One catalogue row: collapsed, its badges and description; expanded, how to use it, what it
// does and what to say.
export function SkillCard({ skill, enabled, expanded, onToggle }: SkillCardProps) {
  const t = useTranslations();
  const text = (key: string) => lookup(t, key);
  const difficulty = DIFFICULTY[skill.difficulty];
  return (
    <div
      role="button"
      tabIndex={0}
      aria-expanded={expanded}
      data-testid={`skill-card-${skill.id}`}
      onClick={onToggle}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onToggle())}
      className={`cursor-pointer rounded-lg border p-3 ${enabled ? "border-green-500" : "border-border"}`}
    >
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-xl">{skill.icon}</span>
        <span className="font-medium">{skill.name}</span>
        {skill.bundled && <Badge className="bg-blue-500/15 text-blue-600">{text("skills.builtIn")}</Badge>}
        {skill.isPremium && (
          <Badge className="bg-amber-500/15 text-amber-600">
            <Crown size={12} aria-hidden /> {text("skills.premium")}
          </Badge>
        )}
        {enabled && <Badge className="bg-green-500/15 text-green-600">{text("skills.enabled")}</Badge>}
      </div>
      <p className="mt-1 line-clamp-2 text-sm text-text-secondary">{text(skill.description)}</p>
      <div className="mt-2 flex flex-wrap gap-1">
        <Badge className={difficulty.className}>{text(difficulty.label)}</Badge>
        {skill.isLongRunning && <Badge className="bg-purple-500/15 text-purple-600">{text("skills.longRunning")}</Badge>}
        {skill.requiresSetup && <Badge className="bg-orange-500/15 text-orange-600">{text("skills.needsSetup")}</Badge>}
      </div>
      {expanded && (
        <div className="mt-3 space-y-2 text-sm" data-testid="skill-details">
          <div>
            <div className="font-medium">🚀 {text("skills.howToUse")}</div>
            <p>{text(howToUseKey(skill))}</p>
          </div>
          <div>
            <div className="font-medium">💡 {text("skills.whatCanItDo")}</div>
            <p>{text(skill.valueProposition)}</p>
          </div>
          <div>
            <div className="font-medium">💬 {text("skills.exampleCommands")}</div>
            <ul>
              {skill.useCases.map((key) => (
                <li key={key}>
                  → <em>“{text(key)}”</em>
                </li>
              ))}
            </ul>
          </div>
          <div className="rounded bg-background-secondary p-2">
            <p>{text(difficulty.suitable)}</p>
            {skill.isLongRunning && <p>⏰ {text("skills.canRunContinuously")}</p>}
          </div>
        </div>
      )}
    </div>
  );
}
