// The approval dialog's rules without the screen: presets, the custom amount, the current
// allowance's text.

export type Preset = "0" | "1000" | "5000" | "10000" | "50000" | "max" | "custom";
export const PRESETS: readonly Preset[] = ["0", "1000", "5000", "10000", "50000", "max", "custom"];
export const FIRST_PRESET: Preset = "10000";
const UNLIMITED_ABOVE = 1e15;

// The custom field's amount: its leading whole number (an optional minus sign, digits).
// Text without digits (the empty field included) is no amount, nor is a negative one.
export function customAmount(text: string): string | null {
  const match = /^\s*(-?)(\d+)/.exec(text);
  if (!match || match[1] === "-") return null;
  return BigInt(match[2]).toString();
}

export type AllowanceState = { kind: "unlimited" } | { kind: "amount"; value: number } | { kind: "none"; zero: boolean };

export function allowanceState(allowance: number): AllowanceState {
  if (allowance > UNLIMITED_ABOVE) return { kind: "unlimited" };
  if (allowance > 0) return { kind: "amount", value: allowance };
  return { kind: "none", zero: allowance === 0 };
}
