// The skill catalogue: a fixed table of what the assistant can do, shown on the skills tab.
// Texts are translation keys; the display names are English in every language.

export type Difficulty = "easy" | "medium" | "advanced";

export interface SkillCategory {
  id: string;
  nameKey: string;
  descKey: string;
  icon: string;
  color: string;
}

export interface CatalogSkill {
  id: string;
  name: string;
  icon: string;
  category: string;
  description: string;
  valueProposition: string;
  useCases: string[];
  isLongRunning: boolean;
  isPremium: boolean;
  requiresSetup: boolean;
  bundled: boolean;
  difficulty: Difficulty;
}

const CATEGORY_ROWS: Array<[string, string, string]> = [
  ["daily", "🌅", "orange"],
  ["productivity", "📋", "blue"],
  ["social", "💬", "pink"],
  ["coding", "💻", "green"],
  ["web", "🌐", "purple"],
  ["creative", "🎨", "pink"],
  ["smart-home", "🏠", "cyan"],
  ["finance", "💰", "yellow"],
  ["automation", "⚡", "red"],
  ["system", "🔧", "gray"],
  ["learning", "📚", "indigo"],
  ["shopping", "🛒", "emerald"],
  ["health", "❤️", "rose"],
  ["entertainment", "🎬", "violet"],
];

export const SKILL_CATEGORIES: SkillCategory[] = CATEGORY_ROWS.map(([id, icon, color]) => {
  const key = id === "smart-home" ? "smartHome" : id;
  return { id, icon, color, nameKey: `skillCategories.${key}`, descKey: `skillCategories.${key}Desc` };
});

// Per category, in catalogue order: id, display name, icon.
const SKILL_ROWS: Record<string, Array<[string, string, string]>> = {
  daily: [
    ["weather", "Weather", "🌤️"],
    ["reminders", "Reminders", "🔔"],
    ["apple-reminders", "Apple Reminders", "☑️"],
    ["timer", "Timer & Alarm", "⏰"],
    ["translate", "Translator", "🌍"],
    ["contacts", "Contacts", "👥"],
  ],
  productivity: [
    ["calendar", "Google Calendar", "📅"],
    ["todos", "Todo List", "✅"],
    ["email", "Email", "📧"],
    ["notion", "Notion", "📓"],
    ["obsidian", "Obsidian", "💎"],
    ["todoist", "Todoist", "📌"],
    ["linear", "Linear", "📐"],
    ["notes", "Quick Notes", "📝"],
    ["pdf", "PDF Reader", "📄"],
  ],
  social: [
    ["discord", "Discord", "🎮"],
    ["slack", "Slack", "💼"],
    ["telegram", "Telegram", "✈️"],
    ["whatsapp", "WhatsApp", "📱"],
    ["imessage", "iMessage", "💭"],
    ["twitter", "X (Twitter)", "🐦"],
  ],
  coding: [
    ["bash", "Terminal", "💻"],
    ["file-edit", "File Editor", "📄"],
    ["github", "GitHub", "🐙"],
    ["coding-agent", "Coding Agent", "🤖"],
    ["vercel", "Vercel", "▲"],
    ["supabase", "Supabase", "⚡"],
    ["database", "Database", "🗄️"],
  ],
  web: [
    ["web-search", "Web Search", "🔍"],
    ["web-fetch", "Read Websites", "🌐"],
    ["youtube", "YouTube", "▶️"],
    ["browser-use", "Browser Control", "🖥️"],
    ["news", "News", "📰"],
    ["reddit", "Reddit", "👽"],
    ["hacker-news", "Hacker News", "🟧"],
  ],
  creative: [
    ["image-gen", "AI Image", "🎨"],
    ["remotion", "Video Creation", "🎬"],
    ["apple-photos", "Apple Photos", "🖼️"],
    ["figma", "Figma", "✏️"],
    ["elevenlabs", "Voice Clone", "🎙️"],
    ["screenshot", "Screenshot", "📸"],
    ["canva", "Canva", "🖌️"],
  ],
  "smart-home": [
    ["homekit", "HomeKit", "🏡"],
    ["hue", "Philips Hue", "💡"],
    ["sonos", "Sonos", "🔊"],
    ["homeassistant", "Home Assistant", "🏘️"],
    ["mqtt", "MQTT", "📡"],
  ],
  finance: [
    ["stock", "Stocks", "📈"],
    ["crypto", "Crypto", "🪙"],
    ["expense", "Expense Tracker", "🧾"],
    ["invoice", "Invoices", "💵"],
  ],
  automation: [
    ["shortcuts", "Shortcuts", "⚙️"],
    ["cron", "Scheduled Tasks", "⏱️"],
    ["zapier", "Zapier", "🔗"],
    ["ifttt", "IFTTT", "🔀"],
    ["auto-backup", "Auto Backup", "💾"],
  ],
  system: [
    ["computer-use", "Computer Control", "🖱️"],
    ["homebrew", "Homebrew", "🍺"],
    ["docker", "Docker", "🐳"],
    ["ssh", "SSH", "🔐"],
    ["disk-cleanup", "Disk Cleanup", "🧹"],
  ],
  learning: [
    ["memory", "Memory", "🧠"],
    ["perplexity", "Perplexity AI", "🔮"],
    ["arxiv", "arXiv", "📑"],
    ["wikipedia", "Wikipedia", "📖"],
    ["wolfram", "Wolfram Alpha", "🧮"],
    ["flashcards", "Flashcards", "🗂️"],
  ],
  shopping: [
    ["package-tracking", "Package Tracking", "📦"],
    ["price-alert", "Price Alerts", "🏷️"],
    ["recipe", "Recipes", "🍳"],
    ["restaurant", "Restaurants", "🍽️"],
  ],
  health: [
    ["healthkit", "Apple Health", "🩺"],
    ["workout", "Workouts", "🏋️"],
    ["meditation", "Meditation", "🧘"],
    ["sleep", "Sleep", "😴"],
  ],
  entertainment: [
    ["spotify", "Spotify", "🎧"],
    ["apple-music", "Apple Music", "🎵"],
    ["podcast", "Podcasts", "🎙️"],
    ["movies", "Movies", "🍿"],
    ["games", "Games", "🕹️"],
  ],
};

const set = (ids: string) => new Set(ids.split(" "));

const BUNDLED = set("weather reminders timer translate calendar todos email notes pdf bash file-edit web-search web-fetch screenshot computer-use memory");
const PREMIUM = set("coding-agent browser-use image-gen remotion elevenlabs zapier computer-use perplexity");
const REQUIRES_SETUP = set(
  "calendar email notion obsidian todoist linear discord slack telegram whatsapp twitter github coding-agent vercel supabase " +
    "database browser-use image-gen remotion figma elevenlabs canva homekit hue sonos homeassistant mqtt crypto zapier ifttt " +
    "auto-backup computer-use docker ssh perplexity wolfram spotify games",
);
const NOT_LONG_RUNNING = set(
  "translate contacts notes pdf bash file-edit vercel database web-search web-fetch youtube reddit hacker-news image-gen " +
    "apple-photos figma elevenlabs screenshot canva invoice homebrew disk-cleanup perplexity arxiv wikipedia wolfram recipe " +
    "restaurant movies games",
);
const MEDIUM = set(
  "notion obsidian linear discord slack telegram whatsapp twitter github vercel supabase figma homeassistant crypto shortcuts " +
    "cron zapier auto-backup homebrew arxiv",
);
const ADVANCED = set("bash coding-agent database browser-use remotion mqtt computer-use docker ssh");
const THREE_EXAMPLES = set("weather reminders translate calendar todos email notion bash file-edit github web-search browser-use image-gen homekit cron memory");

// "file-edit" → "fileEdit": the stem of a skill's keys under `skillDetails`.
export function detailStem(id: string): string {
  return id.replace(/-([a-z])/g, (_m, c: string) => c.toUpperCase());
}

function row(category: string, [id, name, icon]: [string, string, string]): CatalogSkill {
  const stem = `skillDetails.${detailStem(id)}`;
  const examples = THREE_EXAMPLES.has(id) ? 3 : 2;
  return {
    id,
    name,
    icon,
    category,
    description: `${stem}Desc`,
    valueProposition: `${stem}Value`,
    useCases: Array.from({ length: examples }, (_v, i) => `${stem}Use${i + 1}`),
    isLongRunning: !NOT_LONG_RUNNING.has(id),
    isPremium: PREMIUM.has(id),
    requiresSetup: REQUIRES_SETUP.has(id),
    bundled: BUNDLED.has(id),
    difficulty: ADVANCED.has(id) ? "advanced" : MEDIUM.has(id) ? "medium" : "easy",
  };
}

export const SKILL_CATALOG: CatalogSkill[] = SKILL_CATEGORIES.flatMap((c) => SKILL_ROWS[c.id].map((r) => row(c.id, r)));
