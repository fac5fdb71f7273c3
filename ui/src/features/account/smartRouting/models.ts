// The smart-routing price list: 33 models with their prices in points, fixed in the interface,
// and the rules of its category chips and search.

export type ModelCategory = "llm" | "image" | "video" | "audio";
export type CategoryFilter = "all" | ModelCategory;

export interface RoutedModel {
  id: string;
  name: string;
  provider: string;
  category: ModelCategory;
  inputPrice?: number;
  outputPrice?: number;
  imagePrice?: number;
  videoPrice?: number;
  audioPrice?: number;
  descKey: string;
  detailKey: string;
  useCasesKey: string;
  tags: string[];
}

type Prices = Pick<RoutedModel, "inputPrice" | "outputPrice" | "imagePrice" | "videoPrice" | "audioPrice">;
const m = (id: string, name: string, provider: string, category: ModelCategory, prices: Prices, tags: string[], descKey: string): RoutedModel => ({
  id, name, provider, category, ...prices, tags, descKey, detailKey: `${descKey}Detail`, useCasesKey: `${descKey}UseCases`,
});

// Points per million input / output tokens (llm), per image, per second of video or audio.
export const SMART_ROUTING_MODELS: readonly RoutedModel[] = [
  m("gemini-3-flash", "Gemini 3 Flash", "Google", "llm", { inputPrice: 600, outputPrice: 3600 }, ["tagFast"], "modelGemini3Flash"),
  m("gemini-3-pro", "Gemini 3 Pro", "Google", "llm", { inputPrice: 2400, outputPrice: 14400 }, ["tagHighQuality"], "modelGemini3Pro"),
  m("claude-haiku-4.5", "Claude Haiku 4.5", "Anthropic", "llm", { inputPrice: 1200, outputPrice: 6000 }, ["tagFast"], "modelClaudeHaiku"),
  m("claude-sonnet-4.5", "Claude Sonnet 4.5", "Anthropic", "llm", { inputPrice: 3600, outputPrice: 18000 }, ["tagRecommended"], "modelClaudeSonnet"),
  m("claude-opus-4.6", "Claude Opus 4.6", "Anthropic", "llm", { inputPrice: 6000, outputPrice: 30000 }, ["tagStrongest"], "modelClaudeOpus"),
  m("gpt-5.2-mini", "GPT-5.2 Mini", "OpenAI", "llm", { inputPrice: 300, outputPrice: 2400 }, ["tagCheapest"], "modelGPT52Mini"),
  m("gpt-5.2", "GPT-5.2", "OpenAI", "llm", { inputPrice: 2100, outputPrice: 16800 }, ["tagFlagship"], "modelGPT52"),
  m("o3-mini", "o3-mini", "OpenAI", "llm", { inputPrice: 1320, outputPrice: 5280 }, ["tagReasoning"], "modelO3Mini"),
  m("o1", "o1", "OpenAI", "llm", { inputPrice: 18000, outputPrice: 72000 }, ["tagAdvancedReasoning"], "modelO1"),
  m("deepseek-v3.2", "DeepSeek V3.2", "DeepSeek", "llm", { inputPrice: 336, outputPrice: 504 }, ["tagCheapest"], "modelDeepSeekV3"),
  m("deepseek-r1", "DeepSeek R1", "DeepSeek", "llm", { inputPrice: 336, outputPrice: 504 }, ["tagReasoning"], "modelDeepSeekR1"),
  m("doubao-pro", "Doubao Pro", "ByteDance", "llm", { inputPrice: 480, outputPrice: 960 }, ["tagCheapest"], "modelDoubaoPro"),
  m("kimi-2.5", "Kimi 2.5", "Moonshot", "llm", { inputPrice: 1800, outputPrice: 7200 }, ["tagLongContext"], "modelKimi25"),
  m("qwen3-max", "Qwen3 Max", "Qwen", "llm", { inputPrice: 1440, outputPrice: 7200 }, ["tagChinese"], "modelQwen3Max"),
  m("qwen3-coder-plus", "Qwen3 Coder Plus", "Qwen", "llm", { inputPrice: 264, outputPrice: 1200 }, ["tagCode", "tagCheapest"], "modelQwen3Coder"),
  m("glm-4.7", "GLM-4.7", "Zhipu", "llm", { inputPrice: 720, outputPrice: 2640 }, ["tagChinese", "tagReasoning"], "modelGLM47"),
  m("mistral-large-3", "Mistral Large 3", "Mistral", "llm", { inputPrice: 600, outputPrice: 1800 }, ["tagMultiLang", "tagEuropean"], "modelMistralLarge3"),
  m("ernie-5.0", "ERNIE 5.0", "Baidu", "llm", { inputPrice: 1008, outputPrice: 4044 }, ["tagChinese"], "modelErnie5"),
  m("gpt-5.1-codex", "GPT-5.1 Codex", "OpenAI", "llm", { inputPrice: 1500, outputPrice: 12000 }, ["tagCode", "tagFlagship"], "modelGPT51Codex"),
  m("z-image-turbo", "Z-Image Turbo", "WaveSpeed", "image", { imagePrice: 12 }, ["tagFastest"], "modelZImageTurbo"),
  m("z-image-base", "Z-Image Base", "WaveSpeed", "image", { imagePrice: 24 }, ["tagHighQuality"], "modelZImageBase"),
  m("seedream-4.5", "Seedream 4.5", "ByteDance", "image", { imagePrice: 36 }, ["tag4KUltra"], "modelSeedream"),
  m("nano-banana-pro", "Nano Banana Pro", "Google", "image", { imagePrice: 48 }, ["tagBestText"], "modelNanoBanana"),
  m("dall-e-3", "DALL-E 3", "OpenAI", "image", { imagePrice: 48 }, ["tagCreative"], "modelDallE3"),
  m("wan-2.6", "WAN 2.6", "Alibaba", "video", { videoPrice: 36 }, ["tagFastest", "tagAudio"], "modelWAN26"),
  m("seedance-1.5-pro", "Seedance 1.5 Pro", "ByteDance", "video", { videoPrice: 48 }, ["tagMultiLang"], "modelSeedance"),
  m("pixverse-v5.6", "PixVerse V5.6", "PixVerse", "video", { videoPrice: 60 }, ["tagAdGrade"], "modelPixVerse"),
  m("kling-video-o3", "Kling Omni O3", "Kuaishou", "video", { videoPrice: 96 }, ["tagLongVideo"], "modelKling"),
  m("veo-3.1", "Veo 3.1", "Google", "video", { videoPrice: 120 }, ["tagNative1080p"], "modelVeo31"),
  m("sora-2", "Sora 2", "OpenAI", "video", { videoPrice: 180 }, ["tagCinematic"], "modelSora2"),
  m("whisper-turbo", "Whisper Turbo", "OpenAI", "audio", { audioPrice: 1 }, ["tagSTT"], "modelWhisperTurbo"),
  m("ace-step-1.5", "ACE-Step 1.5", "WaveSpeed", "audio", { audioPrice: 6 }, ["tagCompose"], "modelACEStep"),
  m("qwen3-tts", "Qwen3 TTS", "Qwen", "audio", { audioPrice: 0.5 }, ["tagTTS"], "modelQwen3TTS"),
];

// The chips, in order: id, label key.
export const MODEL_CATEGORIES: ReadonlyArray<readonly [CategoryFilter, string]> = [
  ["all", "categoryAll"],
  ["llm", "categoryLLM"],
  ["image", "categoryImage"],
  ["video", "categoryVideo"],
  ["audio", "categoryAudio"],
];

const BADGE = {
  blue: "bg-blue-500/15 text-blue-500",
  orange: "bg-orange-500/15 text-orange-500",
  green: "bg-green-500/15 text-green-500",
  purple: "bg-purple-500/15 text-purple-500",
  pink: "bg-pink-500/15 text-pink-500",
  cyan: "bg-cyan-500/15 text-cyan-500",
  amber: "bg-amber-500/15 text-amber-500",
  teal: "bg-teal-500/15 text-teal-500",
  indigo: "bg-indigo-500/15 text-indigo-500",
  grey: "bg-gray-500/15 text-gray-500",
};
export const PROVIDER_BADGE_STYLES: Record<string, string> = {
  Google: BADGE.blue,
  Anthropic: BADGE.orange,
  OpenAI: BADGE.green,
  DeepSeek: BADGE.purple,
  WaveSpeed: BADGE.pink,
  ByteDance: BADGE.pink,
  Alibaba: BADGE.pink,
  PixVerse: BADGE.cyan,
  Zhipu: BADGE.cyan,
  Mistral: BADGE.cyan,
  Baidu: BADGE.cyan,
  Kuaishou: BADGE.amber,
  Qwen: BADGE.teal,
  Moonshot: BADGE.indigo,
};
export const badgeStyle = (provider: string) => PROVIDER_BADGE_STYLES[provider] ?? BADGE.grey;

// n grouped by the user's locale from 1,000 up, else as it is.
export const formatPointPrice = (n: number) => (n >= 1000 ? n.toLocaleString() : String(n));

// A blank search matches all; otherwise the lower-cased (untrimmed) text must be part of the
// name, the provider or the short text in the current language.
export function matchesSearch(model: RoutedModel, query: string, shortText: (key: string) => string): boolean {
  if (query.trim() === "") return true;
  const q = query.toLowerCase();
  return [model.name, model.provider, shortText(model.descKey)].some((text) => text.toLowerCase().includes(q));
}

export function chipCounts(query: string, shortText: (key: string) => string): Record<CategoryFilter, number> {
  const matching = SMART_ROUTING_MODELS.filter((model) => matchesSearch(model, query, shortText));
  const counts = { all: matching.length, llm: 0, image: 0, video: 0, audio: 0 };
  for (const model of matching) counts[model.category] += 1;
  return counts;
}

// The groups shown: every category in order for "all", else the chosen one; empty ones left out.
export function visibleGroups(filter: CategoryFilter, query: string, shortText: (key: string) => string) {
  const categories: ModelCategory[] = filter === "all" ? ["llm", "image", "video", "audio"] : [filter];
  return categories
    .map((category) => ({
      category,
      models: SMART_ROUTING_MODELS.filter((model) => model.category === category && matchesSearch(model, query, shortText)),
    }))
    .filter((group) => group.models.length > 0);
}
