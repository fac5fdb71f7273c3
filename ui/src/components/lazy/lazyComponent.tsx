// A component whose code is a chunk of its own, fetched when it is first shown (or earlier,
// through `preload`). Once fetched it renders at once, without passing through a fallback;
// before that the fallback (nothing, unless given) holds its place.
import { Suspense, lazy, useState, type ComponentType, type ReactNode } from "react";

export interface LazyComponent<P extends object> {
  (props: P): ReactNode;
  preload: () => Promise<ComponentType<P>>;
}

export function lazyComponent<P extends object>(
  load: () => Promise<ComponentType<P>>,
  fallback: ReactNode = null,
): LazyComponent<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<ComponentType<P>> | undefined;
  const preload = () => {
    loading ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        // A chunk that failed to arrive may be asked for again.
        loading = undefined;
        throw error;
      },
    );
    return loading;
  };
  const Deferred = lazy(() => preload().then((component) => ({ default: component })));
  function Component(props: P) {
    // Chosen once per mount: switching from the deferred form to the loaded one would remount.
    const [Shown] = useState<ComponentType<P>>(() => loaded ?? Deferred);
    return Shown === Deferred ? (
      <Suspense fallback={fallback}>
        <Deferred {...props} />
      </Suspense>
    ) : (
      <Shown {...props} />
    );
  }
  return Object.assign(Component, { preload });
}
