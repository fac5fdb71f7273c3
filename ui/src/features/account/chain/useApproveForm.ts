// The approval dialog's form: the chosen preset, the Unlimited question, the custom amount,
// the password, and the three actions (approve, cancel a stuck transaction, close).
import { errorText } from "../../../lib/errors/errorText";
import { useEffect, useRef, useState } from "react";
import type { Translations } from "../../../i18n";
import { approveLog as log } from "../logs";
import type { ChainTxResult } from "./chain";
import { FIRST_PRESET, customAmount, type Preset } from "./approveForm";

export const SUCCESS_CLOSE_MS = 1500;
export const CANCEL_SUCCESS_MS = 2000;

type A = Translations["approve"];

export interface ApproveFormOptions {
  onClose: () => void;
  onApprove: (password: string, amount: string) => Promise<ChainTxResult>;
  isApproving: boolean;
  onCancelPending?: (password: string) => Promise<ChainTxResult>;
}

export const resultText = (result: ChainTxResult, a: A, fallback: string) =>
  result.code === "receipt-timeout" ? a.pendingTxWarning : result.error || fallback;

export function useApproveForm({ onClose, onApprove, isApproving, onCancelPending }: ApproveFormOptions, a: A) {
  const [preset, setPreset] = useState<Preset>(FIRST_PRESET);
  const [askUnlimited, setAskUnlimited] = useState(false);
  const [customText, setCustomText] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const busy = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const choose = (next: Preset) => {
    log.debug("Preset chosen", { preset: next });
    if (next === "max" && preset !== "max") return setAskUnlimited(true);
    setAskUnlimited(false);
    setPreset(next);
  };
  const close = () => {
    if (busy.current || isApproving) return;
    clearTimeout(timer.current);
    setPassword("");
    setError(null);
    setSuccess(false);
    setAskUnlimited(false);
    setCustomText("");
    if (preset === "custom") setPreset(FIRST_PRESET);
    onClose();
  };
  const approve = async (amount: string) => {
    busy.current = true;
    setSubmitting(true);
    try {
      const result = await onApprove(password, amount);
      log.info("Approve result", { success: result.success, code: result.code });
      if (result.success) {
        setSuccess(true);
        timer.current = setTimeout(() => {
          setSuccess(false);
          setPassword("");
          onClose();
        }, SUCCESS_CLOSE_MS);
      } else setError(resultText(result, a, a.approveFailed));
    } catch (failure) {
      log.error("Approve threw", { message: errorText(failure) });
      setError((failure instanceof Error && failure.message) || a.approveFailed);
    } finally {
      busy.current = false;
      setSubmitting(false);
    }
  };
  const submit = async () => {
    if (busy.current || isApproving) return;
    log.info("Submit", { preset, hasPassword: password !== "" });
    if (!password) return setError(a.enterPasswordError);
    const amount = preset === "custom" ? customAmount(customText) : preset;
    if (amount === null) return setError(a.invalidAmountError);
    setError(null);
    await approve(amount);
  };
  const cancelStuck = async () => {
    if (!onCancelPending) return;
    log.info("Cancel stuck transaction", { hasPassword: password !== "" });
    if (!password) return setError(a.enterPasswordError);
    setError(null);
    const result = await onCancelPending(password);
    log.info("Cancel result", { success: result.success });
    if (!result.success) return setError(resultText(result, a, a.cancelFailed));
    setSuccess(true);
    timer.current = setTimeout(() => setSuccess(false), CANCEL_SUCCESS_MS);
  };

  return {
    preset, askUnlimited, customText, password, error, success, submitting,
    setPreset, setAskUnlimited, setCustomText, setPassword,
    choose, close, submit, cancelStuck,
  };
}
