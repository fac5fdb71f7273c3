// The referral rules the page applies to the service's figures.
export interface ReferralStats {
  referral_code?: string;
  has_discount?: boolean;
  discount_rate?: number;
  discount_expiry?: string;
  total_referees?: number;
  active_referees?: number;
  total_earned?: number;
  pending_balance?: number;
  total_claimed?: number;
  min_claim_usd?: number;
}
export interface Referee {
  user_id: string | number;
  nickname?: string;
  wallet_address: string;
  is_active: boolean;
  expires_at: string;
  total_spent: number;
  commission: number;
}
export interface Commission {
  id: string | number;
  referee_nickname?: string;
  referee_address: string;
  level: number;
  source_desc: string;
  commission: number;
  status: string;
}

const DAY_MS = 86_400_000;
export const REFERRAL_LIST_SIZE = 50;

export const SHARE_TEXT_HEAD =
  "Kestrun — 基于 Drumvale 的 AI 员工管理平台\n\n" +
  "18 个 AI 员工随时待命：营销总监、数据分析师、高级工程师、创意设计师……用手机就能管理，7×24 全天候工作。\n\n" +
  "通过我的邀请注册，你享 5% 折扣：\n";

export const shareText = (link: string) => SHARE_TEXT_HEAD + link;

// The service's minimum, 1 when it names none (or 0).
export const minClaim = (stats: ReferralStats | null) => Number(stats?.min_claim_usd) || 1;
export const canClaim = (stats: ReferralStats | null) => !!stats && (Number(stats.pending_balance) || 0) >= minClaim(stats);

export const money = (amount: unknown) => `$${(Number(amount) || 0).toFixed(2)}`;
export const commissionText = (amount: unknown) => `+${money(amount)}`;
export const discountPercent = (rate: unknown) => Math.round((Number(rate) || 0) * 100);

export const daysLeft = (expiresAt: string, now: number) => Math.ceil((new Date(expiresAt).getTime() - now) / DAY_MS);
export function expiringSoon(referee: Pick<Referee, "is_active" | "expires_at">, now: number): boolean {
  const days = daysLeft(referee.expires_at, now);
  return referee.is_active && days > 0 && days <= 30;
}

export const shortAddress = (address: string) => `${address.slice(0, 6)}...${address.slice(-4)}`;
