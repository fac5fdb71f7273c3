import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { fillIsolated } from "./isolated";

describe("fillIsolated", () => {
  it("sets every value in a direction isolate and keeps the sentence's own words and order", () => {
    const { container } = render(<p>{fillIsolated("تعذّر التحميل: {reason} ({code})", { reason: "Failed to fetch", code: 7 })}</p>);
    expect(container.textContent).toBe("تعذّر التحميل: Failed to fetch (7)");
    expect([...container.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(["Failed to fetch", "7"]);
  });

  it("leaves an unknown placeholder as it is and takes elements as values", () => {
    const { container } = render(<p>{fillIsolated("{a} {b}", { a: <code>x</code> })}</p>);
    expect(container.textContent).toBe("x {b}");
    expect(container.querySelector("bdi > code")?.textContent).toBe("x");
  });
});
