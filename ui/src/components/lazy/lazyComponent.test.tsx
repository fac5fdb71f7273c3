import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { lazyComponent } from "./lazyComponent";

function Greeting({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

describe("lazyComponent", () => {
  it("holds the place with the fallback until the chunk arrives", async () => {
    let arrive!: (component: typeof Greeting) => void;
    const Lazy = lazyComponent(() => new Promise<typeof Greeting>((resolve) => (arrive = resolve)), <i>waiting</i>);
    render(<Lazy name="a" />);
    expect(screen.getByText("waiting")).toBeTruthy();
    arrive(Greeting);
    expect(await screen.findByText("hello a")).toBeTruthy();
  });

  it("renders a preloaded component in the first frame, without the fallback", async () => {
    const Lazy = lazyComponent(() => Promise.resolve(Greeting), <i>waiting</i>);
    await Lazy.preload();
    render(<Lazy name="b" />);
    expect(screen.queryByText("waiting")).toBeNull();
    expect(screen.getByText("hello b")).toBeTruthy();
  });

  it("fetches again after a failed fetch", async () => {
    let calls = 0;
    const Lazy = lazyComponent(() => (++calls === 1 ? Promise.reject(new Error("offline")) : Promise.resolve(Greeting)));
    await expect(Lazy.preload()).rejects.toThrow("offline");
    await expect(Lazy.preload()).resolves.toBe(Greeting);
    expect(calls).toBe(2);
    render(<Lazy name="c" />);
    expect(screen.getByText("hello c")).toBeTruthy();
  });
});
