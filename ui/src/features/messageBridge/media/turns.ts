// Runs at most `count` pieces of work at once; the others wait their turn, in order.
export type Turns = <T>(work: () => Promise<T>) => Promise<T>;

export function inTurns(count: number): Turns {
  let running = 0;
  const waiting: Array<() => void> = [];
  return async (work) => {
    if (running < count) running++;
    else await new Promise<void>((go) => waiting.push(go));
    try {
      return await work();
    } finally {
      // A finished turn goes straight to the next in line.
      const next = waiting.shift();
      if (next) next();
      else running--;
    }
  };
}
