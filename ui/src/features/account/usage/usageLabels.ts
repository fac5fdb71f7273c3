// Labels and colours of task types and providers.
import type { Translations } from "../../../i18n";

const TASKS: Record<string, [keyof Translations["usage"], string]> = {
  chat: ["taskChat", "bg-blue-500/15 text-blue-500"],
  code: ["taskCode", "bg-green-500/15 text-green-500"],
  math: ["taskMath", "bg-purple-500/15 text-purple-500"],
  creative: ["taskCreative", "bg-pink-500/15 text-pink-500"],
  analysis: ["taskAnalysis", "bg-yellow-500/15 text-yellow-600"],
  translation: ["taskTranslation", "bg-cyan-500/15 text-cyan-500"],
  image_gen: ["taskImageGen", "bg-orange-500/15 text-orange-500"],
  video_gen: ["taskVideoGen", "bg-red-500/15 text-red-500"],
};
const NEUTRAL = "bg-gray-500/15 text-gray-500";

export function taskBadge(task: string, t: Translations): { label: string; tone: string } {
  const known = Object.prototype.hasOwnProperty.call(TASKS, task) ? TASKS[task] : null;
  return known ? { label: t.usage[known[0]], tone: known[1] } : { label: task, tone: NEUTRAL };
}

const PROVIDERS: Record<string, string> = {
  gemini: "text-blue-500",
  claude: "text-orange-500",
  openai: "text-green-500",
  deepseek: "text-purple-500",
  wavespeed: "text-pink-500",
};

export const providerTone = (provider: string) =>
  (Object.prototype.hasOwnProperty.call(PROVIDERS, provider) && PROVIDERS[provider]) || "text-gray-500";
export const providerName = (provider: string) => (provider ? provider[0].toUpperCase() + provider.slice(1) : "");
