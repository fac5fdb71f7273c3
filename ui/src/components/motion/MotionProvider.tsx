// Animations use the light `m` components; their engine is fetched apart from the entry
// script. The boot fetches it before the first render (`preloadMotion`), so the first page
// animates in as it would with the engine bundled.
import { LazyMotion, type FeatureBundle } from "framer-motion";
import type { ReactNode } from "react";

let features: FeatureBundle | undefined;

export function preloadMotion(): Promise<FeatureBundle> {
  return import("./motionFeatures").then((module) => (features = module.motionFeatures));
}

export function MotionProvider({ children }: { children: ReactNode }) {
  return (
    <LazyMotion features={features ?? preloadMotion} strict>
      {children}
    </LazyMotion>
  );
}
