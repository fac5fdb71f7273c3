import type { ReactNode } from "react";

// A page or tab shown as its title, with any children below it.
export function EmptyFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-3 p-6" data-testid="empty-frame">
      <h2 className="text-lg font-semibold text-text-primary">{title}</h2>
      {children}
    </section>
  );
}
