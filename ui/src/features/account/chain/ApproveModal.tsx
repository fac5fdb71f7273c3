import { Loader2, ShieldCheck, X } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslations, type Translations } from "../../../i18n";
import type { ChainTxResult } from "./chain";
import { pageSettings } from "../service/pageSettings";
import { formatAddress } from "../wallet";
import { PRESETS, allowanceState, type Preset } from "./approveForm";
import { Modal } from "../../../components/modal/Modal";
import { useApproveForm } from "./useApproveForm";

export interface ApproveModalProps {
  isOpen: boolean;
  onClose: () => void;
  onApprove: (password: string, amount: string) => Promise<ChainTxResult>;
  // null: it could not be read.
  currentAllowance?: number | null;
  isApproving?: boolean;
  triggeredByError?: boolean;
  hasPendingTx?: boolean;
  isCancelling?: boolean;
  onCancelPending?: (password: string) => Promise<ChainTxResult>;
}

type A = Translations["approve"];
type Common = Translations["common"];
type ApproveForm = ReturnType<typeof useApproveForm>;

function presetLabel(preset: Preset, a: A): string {
  if (preset === "0") return a.revokeAuth;
  if (preset === "max") return a.unlimited;
  if (preset === "custom") return a.custom;
  return Number(preset).toLocaleString("en-US");
}

function CurrentAllowance({ allowance, a, unread }: { allowance: number | null; a: A; unread: string }) {
  if (allowance === null) return <span data-testid="approve-current-unavailable">{unread}</span>;
  const state = allowanceState(allowance);
  if (state.kind === "unlimited") return <span>{a.unlimited}</span>;
  if (state.kind === "amount") return <span>{`${state.value.toLocaleString()} ${a.pointsUnit}`}</span>;
  return <span className={state.zero ? "text-red-500" : ""}>{a.notAuthorized}</span>;
}

// The allowance the service may deduct from: presets, the custom amount, the password; and
// the way out of a stuck transaction. Unlimited is chosen only after a confirmation.
export function ApproveModal(props: ApproveModalProps) {
  const { isOpen, onClose, onApprove, currentAllowance = 0, isApproving = false, triggeredByError = false } = props;
  const { hasPendingTx = false, isCancelling = false, onCancelPending } = props;
  const a = useTranslations().approve;
  const common = useTranslations().common;
  const form = useApproveForm({ onClose, onApprove, isApproving, onCancelPending }, a);
  if (!isOpen) return null;

  const locked = form.submitting || isApproving;
  return (
    <Modal label={a.title} onClose={form.close} closeOnBackdrop testId="approve-modal" className="w-full max-w-3xl space-y-4 rounded-lg border border-border bg-background p-5">
        <ApproveHeader a={a} common={common} currentAllowance={currentAllowance} isApproving={isApproving} onClose={form.close} />
        <div className="grid gap-4 md:grid-cols-2">
          <section className="space-y-3">
            <div className="text-sm font-medium">{a.selectAmount}</div>
            <PresetGrid chosen={form.preset} locked={locked} onChoose={form.choose} a={a} />
            {form.askUnlimited && (
              <UnlimitedQuestion
                a={a}
                no={common.cancel}
                onNo={() => form.setAskUnlimited(false)}
                onYes={() => (form.setAskUnlimited(false), form.setPreset("max"))}
              />
            )}
            {form.preset === "custom" && (
              <input
                type="number"
                min={0}
                disabled={locked}
                value={form.customText}
                placeholder={a.customPlaceholder}
                onChange={(event) => form.setCustomText(event.target.value)}
                className="w-full rounded border border-border bg-transparent px-2 py-1"
              />
            )}
            <p className={`text-sm ${triggeredByError ? "text-red-500" : "text-foreground-secondary"}`}>
              {triggeredByError ? a.insufficientWarning : a.autoDeductInfo}
            </p>
            {onCancelPending && (
              <StuckTransactionBox
                a={a}
                hasPendingTx={hasPendingTx}
                isCancelling={isCancelling}
                disabled={!form.password}
                onCancel={() => void form.cancelStuck()}
              />
            )}
          </section>
          <PasswordSection a={a} common={common} form={form} locked={locked} isApproving={isApproving} />
        </div>
    </Modal>
  );
}

interface HeaderProps {
  a: A;
  common: Common;
  currentAllowance: number | null;
  isApproving: boolean;
  onClose: () => void;
}

// The title, the current allowance and the pinned spender.
function ApproveHeader({ a, common, currentAllowance, isApproving, onClose }: HeaderProps) {
  const spender = pageSettings().POINTS_SPENDER;
  const unread = useTranslations().points.allowanceUnavailable;
  return (
    <header className="flex items-start gap-2">
      <ShieldCheck size={20} className="text-accent-green" />
      <div className="flex-1">
        <h2 className="font-semibold">{a.title}</h2>
        <p className="text-sm text-foreground-secondary" data-testid="approve-current">
          {a.current} <CurrentAllowance allowance={currentAllowance} a={a} unread={unread} />
        </p>
        {spender && (
          <p className="text-xs text-foreground-secondary">
            {a.spender} <span className="font-mono" title={spender}>{formatAddress(spender)}</span>
          </p>
        )}
      </div>
      <button type="button" aria-label={common.close} disabled={isApproving} onClick={onClose} className="p-1 disabled:opacity-50">
        <X size={16} />
      </button>
    </header>
  );
}

interface PasswordSectionProps {
  a: A;
  common: Common;
  form: ApproveForm;
  locked: boolean;
  isApproving: boolean;
}

// The wallet password, the outcome, and the buttons.
function PasswordSection({ a, common, form, locked, isApproving }: PasswordSectionProps) {
  return (
    <section className="space-y-3">
      <label className="block text-sm font-medium">
        {a.walletPassword}
        <input
          type="password"
          disabled={locked}
          value={form.password}
          placeholder={a.enterWalletPassword}
          onChange={(event) => form.setPassword(event.target.value)}
          onKeyDown={(event) => event.key === "Enter" && !isApproving && void form.submit()}
          className="mt-1 w-full rounded border border-border bg-transparent px-2 py-1 font-normal"
        />
      </label>
      {form.error && <Box tone="red" role="alert"><bdi>{form.error}</bdi></Box>}
      {form.success && <Box tone="green" role="status">{a.success}</Box>}
      <div className="flex justify-end gap-2">
        <button type="button" onClick={form.close} className="rounded border border-border px-3 py-1">
          {common.cancel}
        </button>
        <button
          type="button"
          disabled={locked || form.success}
          onClick={() => void form.submit()}
          className="flex items-center gap-1 rounded bg-accent-green px-3 py-1 text-white disabled:opacity-50"
        >
          {locked ? (
            <>
              <Loader2 size={12} className="animate-spin" /> {a.approving}
            </>
          ) : (
            a.confirmApprove
          )}
        </button>
      </div>
    </section>
  );
}

function PresetGrid({ chosen, locked, onChoose, a }: { chosen: Preset; locked: boolean; onChoose: (preset: Preset) => void; a: A }) {
  return (
    <div className="grid grid-cols-3 gap-2">
      {PRESETS.map((choice) => (
        <button
          key={choice}
          type="button"
          disabled={locked}
          aria-pressed={chosen === choice}
          onClick={() => onChoose(choice)}
          className={`rounded border px-2 py-1 text-sm ${chosen === choice ? "border-accent-green bg-accent-green/15" : "border-border"}`}
        >
          {presetLabel(choice, a)}
        </button>
      ))}
    </div>
  );
}

// Unlimited lets the spender take every point: it is chosen only after this question.
function UnlimitedQuestion({ a, no, onNo, onYes }: { a: A; no: string; onNo: () => void; onYes: () => void }) {
  return (
    <Box tone="yellow" role="alertdialog">
      <p>{a.unlimitedConfirm}</p>
      <div className="mt-2 flex justify-end gap-2">
        <button type="button" onClick={onNo} className="rounded border border-border px-2 py-1">
          {no}
        </button>
        <button type="button" onClick={onYes} className="rounded bg-yellow-600 px-2 py-1 text-white">
          {a.unlimitedConfirmYes}
        </button>
      </div>
    </Box>
  );
}

interface StuckProps {
  a: A;
  hasPendingTx: boolean;
  isCancelling: boolean;
  disabled: boolean;
  onCancel: () => void;
}

function StuckTransactionBox({ a, hasPendingTx, isCancelling, disabled, onCancel }: StuckProps) {
  return (
    <Box tone={hasPendingTx ? "yellow" : "plain"}>
      <p>{hasPendingTx ? a.pendingTxWarning : a.stuckTxInfo}</p>
      <button
        type="button"
        disabled={isCancelling || disabled}
        onClick={onCancel}
        className="mt-2 flex items-center gap-1 rounded border border-border px-2 py-1 disabled:opacity-50"
      >
        {isCancelling ? (
          <>
            <Loader2 size={12} className="animate-spin" /> {a.cancelling}
          </>
        ) : (
          a.cancelStuckTx
        )}
      </button>
      <p className="mt-1 text-xs text-foreground-secondary">{a.needPassword}</p>
    </Box>
  );
}

const TONES = {
  plain: "border-border",
  yellow: "border-yellow-500 bg-yellow-500/10",
  red: "border-red-500/40 bg-red-500/10 text-red-500",
  green: "border-accent-green/40 bg-accent-green/10 text-accent-green",
};

function Box({ tone, role, children }: { tone: keyof typeof TONES; role?: string; children: ReactNode }) {
  return (
    <div role={role} className={`rounded border p-2 text-sm ${TONES[tone]}`}>
      {children}
    </div>
  );
}
