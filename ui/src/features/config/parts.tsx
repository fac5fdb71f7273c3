// The configuration tab's building blocks.
import type { ReactNode } from "react";

export function Section({ title, description, children, aside }: { title: string; description?: string; children?: ReactNode; aside?: ReactNode }) {
  return (
    <section className="flex flex-col gap-3 rounded-lg border border-border p-4">
      <div className="flex items-center justify-between gap-4">
        <div className="flex flex-col gap-0.5">
          <h3 className="font-medium text-text-primary">{title}</h3>
          {description && <p className="text-xs text-text-secondary">{description}</p>}
        </div>
        {aside}
      </div>
      {children}
    </section>
  );
}

export function Switch({ checked, disabled, label, onChange }: { checked: boolean; disabled?: boolean; label: string; onChange: (next: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative h-6 w-11 shrink-0 rounded-full transition-colors disabled:opacity-50 ${checked ? "bg-accent-green" : "bg-border"}`}
    >
      <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white transition-all ${checked ? "start-[22px]" : "start-0.5"}`} />
    </button>
  );
}

export function ErrorBox({ children }: { children: ReactNode }) {
  return <div role="alert" dir="auto" className="rounded border border-red-500/40 bg-red-500/10 px-3 py-2 text-xs text-red-500">{children}</div>;
}

export function ProgressBar({ message, progress }: { message: string; progress: number }) {
  return (
    <div className="flex flex-col gap-1" data-testid="progress">
      <div className="flex justify-between text-xs text-text-secondary">
        <span>{message}</span>
        <span>{`${progress}%`}</span>
      </div>
      <div className="h-1.5 overflow-hidden rounded bg-border">
        <div className="h-full bg-accent-green transition-all" style={{ width: `${progress}%` }} />
      </div>
    </div>
  );
}
