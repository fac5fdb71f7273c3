export interface ReferralStatCardProps {
  label: string;
  value: string | number;
  sub?: string;
  highlight?: boolean;
}

export function ReferralStatCard({ label, value, sub, highlight = false }: ReferralStatCardProps) {
  return (
    <div className={`rounded-lg border p-3 ${highlight ? "border-accent-green/50 bg-accent-green/10" : "border-border"}`}>
      <div className="text-xs text-foreground-secondary">{label}</div>
      <div className={`text-lg font-semibold ${highlight ? "text-accent-green" : ""}`}>{value}</div>
      {sub && <div className="text-xs text-foreground-secondary">{sub}</div>}
    </div>
  );
}
