// How the channels tab reads a listed channel: its accounts, which are active, the icon.
import type { ChannelInfo } from "./channelsCommands";

export interface AccountView {
  id: string;
  name?: string;
  enabled: boolean;
  configured: boolean;
  linked: boolean;
  connected: boolean;
}

export interface ChannelView {
  channel: string;
  label: string;
  accounts: AccountView[];
}

const ICONS: Record<string, string> = {
  telegram: "📱",
  discord: "🎮",
  whatsapp: "💬",
  slack: "💼",
  signal: "🔒",
  imessage: "🍎",
  msteams: "📊",
  googlechat: "💭",
  matrix: "🔷",
  line: "💚",
  zalo: "🔵",
};

// The channels the gateway offers, in the listing's order (as the native catalogue): what the
// tab offers to add while the configuration cannot be read.
export const CHANNEL_CATALOGUE: ReadonlyArray<{ channel: string; label: string }> = [
  { channel: "telegram", label: "Telegram" },
  { channel: "whatsapp", label: "WhatsApp" },
  { channel: "discord", label: "Discord" },
  { channel: "slack", label: "Slack" },
  { channel: "signal", label: "Signal" },
  { channel: "imessage", label: "iMessage" },
  { channel: "msteams", label: "MS Teams" },
  { channel: "googlechat", label: "Google Chat" },
  { channel: "matrix", label: "Matrix" },
  { channel: "line", label: "Line" },
  { channel: "zalo", label: "Zalo" },
];

export const channelIcon = (id: string) => ICONS[id] ?? "💬";

const text = (v: unknown) => (typeof v === "string" ? v : undefined);

export function readChannel(info: ChannelInfo): ChannelView {
  const channel = text(info.channel) ?? text(info.id) ?? "";
  const accounts = Array.isArray(info.accounts) ? (info.accounts as Record<string, unknown>[]) : [];
  return {
    channel,
    label: text(info.label) ?? channel,
    accounts: accounts.map((a) => ({
      id: text(a.id) ?? "",
      name: text(a.name) || undefined,
      enabled: a.enabled === true,
      configured: a.configured === true,
      linked: a.linked === true,
      connected: a.connected === true,
    })),
  };
}

export const isActive = (a: AccountView) => a.configured || a.linked || a.connected;

// A status line of an account: the first of connected, linked, configured that holds.
export function accountStatus(a: AccountView): { icon: string; text: string } {
  if (a.connected) return { icon: "✅", text: "Connected" };
  if (a.linked) return { icon: "⚠️", text: "Linked (not connected)" };
  if (a.configured) return { icon: "❌", text: "Configured (not linked)" };
  return { icon: "○", text: "Not configured" };
}
