// One synchronisation at a time: a trigger during a run asks for one more run after it,
// however many triggers came meanwhile. Every caller's promise settles when the run that
// covers its trigger has finished.
export function createSyncRunner(run: () => Promise<void>): () => Promise<void> {
  let current: Promise<void> | null = null;
  let again: Promise<void> | null = null;

  const start = (): Promise<void> => {
    current = run()
      .catch(() => undefined)
      .finally(() => {
        current = null;
      });
    return current;
  };

  return () => {
    if (!current) return start();
    if (!again) {
      again = current.then(() => {
        again = null;
        return start();
      });
    }
    return again;
  };
}
