// The frame every modal dialog of the interface uses: the backdrop, the dialog's role and
// name, Escape to close, Tab kept inside, focus moved in on opening and given back to what
// had it (the control that opened the dialog) on closing.
import { useEffect, useRef, useState, type ReactNode } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface ModalProps {
  // The dialog's accessible name.
  label: string;
  onClose: () => void;
  // A click on the backdrop closes too: only where closing loses nothing the user typed.
  closeOnBackdrop?: boolean;
  // While false (an action runs), Escape and the backdrop do nothing.
  closable?: boolean;
  className?: string;
  backdropClassName?: string;
  testId?: string;
  children: ReactNode;
}

const focusables = (root: HTMLElement) =>
  Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((e) => !e.hasAttribute("disabled") && e.getAttribute("aria-hidden") !== "true");

// The dialogs open now, the topmost last.
const open: object[] = [];

function keepTabInside(root: HTMLElement, event: KeyboardEvent) {
  const items = focusables(root);
  if (items.length === 0) {
    event.preventDefault();
    root.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (event.shiftKey && (active === first || !root.contains(active))) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !root.contains(active))) {
    event.preventDefault();
    first.focus();
  }
}

export function Modal({ label, onClose, closeOnBackdrop = false, closable = true, className, backdropClassName, testId, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, closable });
  latest.current = { onClose, closable };

  // Taken at the first render, before a field of the dialog takes the focus itself.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const root = box.current;
    if (root && !root.contains(document.activeElement)) (focusables(root)[0] ?? root).focus();
    const self = {};
    open.push(self);
    // On the document, so a key reaches the dialog wherever the focus is; only the topmost
    // dialog answers.
    const onKeyDown = (event: KeyboardEvent) => {
      if (open[open.length - 1] !== self || !root) return;
      if (event.key === "Escape") {
        if (latest.current.closable) latest.current.onClose();
        return;
      }
      if (event.key === "Tab") keepTabInside(root, event);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      open.splice(open.indexOf(self), 1);
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  return (
    <div
      className={backdropClassName ?? "fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"}
      data-testid={testId}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && closeOnBackdrop && latest.current.closable) latest.current.onClose();
      }}
    >
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1} className={className}>
        {children}
      </div>
    </div>
  );
}
