import type { ReactNode } from "react";
import { useTranslations, type Translations } from "../../../i18n";
import { ErrorBox } from "./KeyBox";

export const MIN_PASSWORD_LENGTH = 8;

// The two checks of a new password, in order; null when it passes. Neither trimmed nor capped.
export function passwordProblem(password: string, confirm: string, t: Translations): string | null {
  if (password.length < MIN_PASSWORD_LENGTH) return t.createWallet.passwordMinLength;
  if (password !== confirm) return t.createWallet.passwordMismatch;
  return null;
}

export interface PasswordFieldsProps {
  password: string;
  confirm: string;
  onPassword: (value: string) => void;
  onConfirm: (value: string) => void;
}

export function PasswordFields({ password, confirm, onPassword, onConfirm }: PasswordFieldsProps) {
  const t = useTranslations();
  const field = "w-full rounded-lg border border-border bg-background-secondary px-3 py-2";
  return (
    <>
      <label className="flex flex-col gap-1 text-sm">
        {t.createWallet.setPassword}
        <input type="password" className={field} value={password} placeholder={t.createWallet.passwordPlaceholder}
          onChange={(e) => onPassword(e.target.value)} autoComplete="new-password" />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        {t.createWallet.confirmPassword}
        <input type="password" className={field} value={confirm} placeholder={t.createWallet.confirmPlaceholder}
          onChange={(e) => onConfirm(e.target.value)} autoComplete="new-password" />
      </label>
    </>
  );
}

export const primaryButton =
  "flex-1 rounded-lg bg-accent-green px-4 py-2.5 font-medium text-white hover:opacity-90 disabled:opacity-50";
export const secondaryButton =
  "flex-1 rounded-lg border border-border bg-background-secondary px-4 py-2.5 font-medium hover:opacity-90";

export interface StepFrameProps {
  testId: string;
  title: string;
  description?: string;
  error: string | null;
  onCancel: () => void;
  action: string;
  onAction: () => void;
  actionDisabled?: boolean;
  children: ReactNode;
}

// One step of the create and import pages: title, text, content, the red box, Cancel and the step's button.
export function StepFrame({ testId, title, description, error, onCancel, action, onAction, actionDisabled, children }: StepFrameProps) {
  const t = useTranslations();
  return (
    <div className="flex flex-col gap-4" data-testid={testId}>
      <h2 className="text-xl font-semibold">{title}</h2>
      {description && <p className="text-sm text-text-secondary">{description}</p>}
      {children}
      <ErrorBox text={error} />
      <div className="flex gap-2">
        <button type="button" className={secondaryButton} onClick={onCancel}>{t.common.cancel}</button>
        <button type="button" className={primaryButton} onClick={onAction} disabled={actionDisabled}>{action}</button>
      </div>
    </div>
  );
}
