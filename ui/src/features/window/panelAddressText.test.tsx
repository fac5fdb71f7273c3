import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { TABLE_CODES, isRightToLeft, loadTranslations } from "../../i18n";
import { panelAddressText } from "./panelAddressText";

// The terminal's words each notice names, in the order of the English text.
const NOTICES: Array<[string, string[]]> = [
  ["panelGoneBody", ["ui-server:"]],
  ["panelUnreachableBody", ["kestrun-panel --serve-ui", "ui-server:"]],
  ["pageKeyMissingBody", ["#key=", "ui-server:"]],
  ["panelStoppingBody", ["kestrun-panel --serve-ui", "ui-server:"]],
];

describe("the notices that say how to reach the panel", () => {
  it.each(TABLE_CODES)("%s: the terminal's words stand left to right, as printed, and copy as plain text", async (code) => {
    const common = (await loadTranslations(code)).common as Record<string, string>;
    for (const [key, words] of NOTICES) {
      const { container, unmount } = render(<p dir={isRightToLeft(code) ? "rtl" : "ltr"}>{panelAddressText(common[key])}</p>);
      const literals = [...container.querySelectorAll("bdi")];
      expect(literals.map((b) => b.textContent).sort(), `${code} ${key}`).toEqual([...words].sort());
      for (const literal of literals) expect(literal.getAttribute("dir"), `${code} ${key}`).toBe("ltr");
      const text = container.textContent ?? "";
      expect(text, `${code} ${key}`).not.toMatch(/[{}\u2066-\u2069\u200e\u200f\u202a-\u202e]/);
      for (const word of words) expect(text, `${code} ${key}`).toContain(word);
      unmount();
    }
  });
});
