import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { MotionGlobalConfig } from "framer-motion";
import { loadBoxCrypto } from "../features/account/boxCrypto";
import { TABLE_CODES, loadTranslations } from "../i18n/languages";

// Every translation table is fetched up front, so that tests switch languages at once.
await Promise.all(TABLE_CODES.map(loadTranslations));
// The box library too: the account and bridge tests seal and open at once.
await loadBoxCrypto();

// Animations end at once: jsdom draws nothing, and a page switch would otherwise wait for
// wall-clock frames (the exit of the page before), which a loaded machine stretches.
MotionGlobalConfig.skipAnimations = true;

// findBy… and waitFor end as soon as what they look for is there; their bound allows a
// loaded machine.
configure({ asyncUtilTimeout: 5000 });

// jsdom has no matchMedia; the theme code asks it for the system's colour scheme.
if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete (window as { __KESTRUN_HOST__?: unknown }).__KESTRUN_HOST__;
});
