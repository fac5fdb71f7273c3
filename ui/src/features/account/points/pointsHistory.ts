// The history list's view of a service transaction: the entry, its title, its channel label,
// its relative time and its amount text.
import { fillText, type Translations } from "../../../i18n";

export interface PointsTransaction {
  id: number | string;
  amount: number;
  type: string;
  description?: string;
  model?: string;
  skill?: string;
  tokens_used?: number;
  created_at: string;
  source?: string;
}

export interface HistoryEntry {
  txHash: string;
  amount: number;
  type: "received" | "payment";
  description: string;
  model?: string;
  skill?: string;
  tokensUsed?: number;
  timestamp: Date;
  source: "local";
  channelSource?: string;
}

const CREDIT_TYPES = new Set(["recharge", "refund"]);

export function toHistoryEntry(tx: PointsTransaction): HistoryEntry {
  return {
    txHash: String(tx.id),
    amount: Math.abs(Number(tx.amount) || 0),
    type: CREDIT_TYPES.has(tx.type) ? "received" : "payment",
    description: tx.description ?? "",
    model: tx.model,
    skill: tx.skill,
    tokensUsed: tx.tokens_used,
    timestamp: new Date(tx.created_at),
    source: "local",
    channelSource: tx.source,
  };
}

export function historyTitle(entry: Pick<HistoryEntry, "type" | "description">): string {
  const received = entry.type === "received";
  if (!entry.description) return received ? "积分充值" : "积分消费";
  if (entry.description.includes("转出到") || entry.description.includes("收到来自")) return received ? "积分充值" : "积分转出";
  return entry.description;
}

const CHANNEL_LABELS: Record<string, string> = {
  app: "App",
  panel: "Panel",
  telegram: "Telegram",
  whatsapp: "WhatsApp",
  discord: "Discord",
  slack: "Slack",
};

export function channelLabel(source: string | undefined): string | null {
  return (source && Object.prototype.hasOwnProperty.call(CHANNEL_LABELS, source) && CHANNEL_LABELS[source]) || null;
}

const MINUTE = 60_000;

export function relativeTime(at: Date, now: Date, t: Translations): string {
  const minutes = Math.floor((now.getTime() - at.getTime()) / MINUTE);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (minutes < 1) return t.payment.justNow;
  if (minutes < 60) return fillText(t.payment.minutesAgo, { n: minutes });
  if (hours < 24) return fillText(t.payment.hoursAgo, { n: hours });
  if (days < 7) return `${days}天前`;
  return at.toLocaleDateString("zh-CN", { month: "short", day: "numeric" });
}

// "+1,234 积分" for a credit, "-1,234 积分" otherwise, grouped by the default locale.
export function amountText(entry: Pick<HistoryEntry, "type" | "amount">): string {
  return `${entry.type === "received" ? "+" : "-"}${entry.amount.toLocaleString()} 积分`;
}
