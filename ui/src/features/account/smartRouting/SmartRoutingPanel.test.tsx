import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { useLanguageStore } from "../../../i18n";
import { SMART_ROUTING_MODELS } from "./models";
import { SmartRoutingPanel } from "./SmartRoutingPanel";

const CHIPS = ["all", "llm", "image", "video", "audio"];
const chips = () => CHIPS.map((id) => Number(screen.getByTestId(`chip-count-${id}`).textContent));
const headings = () => screen.queryAllByRole("heading", { level: 3 }).map((heading) => heading.textContent);
const names = () => SMART_ROUTING_MODELS.filter((model) => screen.queryByTestId(`model-${model.id}`)).map((model) => model.name);
const search = (text: string) => fireEvent.change(screen.getByPlaceholderText("Search models..."), { target: { value: text } });

beforeEach(() => act(() => useLanguageStore.getState().setLocale("en")));

describe("SmartRoutingPanel", () => {
  it("counts 33 models in four groups with an empty search", () => {
    render(<SmartRoutingPanel />);
    expect(chips()).toEqual([33, 19, 5, 6, 3]);
    expect(headings()).toEqual(["Text Models (19)", "Image Generation (5)", "Video Generation (6)", "Audio (3)"]);
  });

  it.each([
    ["gpt", ["GPT-5.2 Mini", "GPT-5.2", "DeepSeek V3.2", "GPT-5.1 Codex"]],
    ["QWEN", ["Qwen3 Max", "Qwen3 Coder Plus", "Qwen3 TTS"]],
    ["   ", SMART_ROUTING_MODELS.map((model) => model.name)],
    ["gpt ", []],
  ])("the search %j keeps %j", (text, kept) => {
    render(<SmartRoutingPanel />);
    search(text);
    expect(names()).toEqual(kept);
    if (kept.length === 0) expect(screen.getByText("No matching skills found")).toBeTruthy();
  });

  it("keeps the eight OpenAI entries for openai, five of them text models", () => {
    render(<SmartRoutingPanel />);
    search("openai");
    expect(chips()).toEqual([8, 5, 1, 1, 1]);
  });

  it("filters by chip without changing the counts: audio with qwen shows Audio (1)", () => {
    render(<SmartRoutingPanel />);
    fireEvent.click(screen.getByRole("button", { name: /^Audio/ }));
    search("qwen");
    expect(headings()).toEqual(["Audio (1)"]);
    expect(chips()).toEqual([3, 2, 0, 0, 1]);
  });

  it.each([
    ["o1", "Input 18,000 · Output 72,000 pts / 1M tokens"],
    ["deepseek-v3.2", "Input 336 · Output 504 pts / 1M tokens"],
    ["qwen3-tts", "0.5 pts / second"],
    ["dall-e-3", "48 pts / image"],
  ])("%s shows the price line %j", (id, line) => {
    render(<SmartRoutingPanel />);
    expect(within(screen.getByTestId(`model-${id}`)).getByTestId("price-line").textContent).toBe(line);
  });

  it("expands one card at a time and collapses it on a second click", () => {
    render(<SmartRoutingPanel />);
    const card = (id: string) => screen.getByTestId(`model-${id}`);
    fireEvent.click(card("o1"));
    fireEvent.click(card("sora-2"));
    expect([card("o1").getAttribute("aria-expanded"), card("sora-2").getAttribute("aria-expanded")]).toEqual(["false", "true"]);
    expect(within(card("sora-2")).getByText("Use Cases")).toBeTruthy();
    fireEvent.click(card("sora-2"));
    expect(card("sora-2").getAttribute("aria-expanded")).toBe("false");
  });

  it.each(["zh-TW", "ja", "ko", "es", "fr", "pt", "ar"])("shows the %s table's own texts, no English default nor key", (code) => {
    act(() => useLanguageStore.getState().setLocale(code));
    const table = useLanguageStore.getState().translations.apiKeys;
    render(<SmartRoutingPanel />);
    expect(screen.getByText(table.valueNoConfigTitle)).toBeTruthy();
    expect(screen.getByRole("button", { name: new RegExp(`^${table.categoryAudio}`) })).toBeTruthy();
    const o1 = within(screen.getByTestId("model-o1"));
    expect(o1.getByText(table.modelO1)).toBeTruthy();
    expect(o1.getByText(table.tagAdvancedReasoning)).toBeTruthy();
    expect(o1.getByTestId("price-line").textContent).toBe(`${table.input} 18,000 · ${table.output} 72,000 ${table.ptsPerMillion}`);
    expect(screen.queryByText(/Zero Config|Daily Q&A|tagAdvancedReasoning|^modelO1$/)).toBeNull();
  });
});
