// The animation engine behind the `m` components: a chunk of its own (see MotionProvider).
import { domAnimation } from "framer-motion";

export const motionFeatures = domAnimation;
