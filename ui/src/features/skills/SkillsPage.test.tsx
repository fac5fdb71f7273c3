import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { useLanguageStore } from "../../i18n";
import { SkillsPage } from "./SkillsPage";

const cards = () => screen.queryAllByTestId(/^skill-card-/);
const sections = () => screen.queryAllByTestId(/^skill-section-/);

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  act(() => useLanguageStore.getState().setLocale("en"));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

async function renderPage(skills: unknown[] = []) {
  const host = installMockHost({ list_skills: () => skills });
  render(<SkillsPage />);
  await act(async () => {});
  return host;
}

describe("SkillsPage", () => {
  it("lists the catalogue by category and marks only the listed enabled skills", async () => {
    const host = await renderPage([
      { name: "web-search", enabled: true },
      { name: "calendar", enabled: false },
    ]);
    expect(host.callsOf("list_skills")).toHaveLength(1);
    expect(cards()).toHaveLength(80);
    expect(sections()).toHaveLength(14);
    expect(within(screen.getByTestId("skill-card-web-search")).queryByText("Enabled")).not.toBeNull();
    expect(within(screen.getByTestId("skill-card-calendar")).queryByText("Enabled")).toBeNull();
    const weather = within(screen.getByTestId("skill-card-weather"));
    expect(weather.queryByText("Built-in")).not.toBeNull();
    expect(weather.queryByText("Enabled")).toBeNull();
  });

  it("filters by search and category while the counts stay whole", async () => {
    await renderPage();
    fireEvent.click(screen.getByText("Filter by category"));
    const financeButton = () => screen.getByText(/Finance \(4\)/);
    fireEvent.change(screen.getByPlaceholderText("Search skills..."), { target: { value: "calendar" } });
    expect(cards().map((c) => c.dataset.testid)).toEqual(["skill-card-calendar"]);
    expect(screen.getByText("All (80)")).toBeTruthy();
    expect(financeButton()).toBeTruthy();

    fireEvent.change(screen.getByPlaceholderText("Search skills..."), { target: { value: "" } });
    fireEvent.click(financeButton());
    expect(cards()).toHaveLength(4);
    expect(sections()).toHaveLength(0);

    fireEvent.change(screen.getByPlaceholderText("Search skills..."), { target: { value: "zzz-nothing" } });
    expect(screen.getByText("No matching skills found")).toBeTruthy();
    expect(screen.getByText("About Skills")).toBeTruthy();
  });

  it("expands one card at a time with its how-to and examples", async () => {
    await renderPage();
    fireEvent.click(screen.getByTestId("skill-card-notion"));
    const details = within(screen.getByTestId("skill-details"));
    expect(details.getByText("Configure in settings first. Once set up, Bot will use it automatically.")).toBeTruthy();
    expect(details.getAllByRole("listitem")).toHaveLength(3);
    expect(details.getByText("📖 Needs simple setup (e.g., add API key), then works automatically")).toBeTruthy();

    fireEvent.click(screen.getByTestId("skill-card-recipe"));
    expect(screen.getAllByTestId("skill-details")).toHaveLength(1);
    const recipe = within(screen.getByTestId("skill-details"));
    expect(recipe.getByText(/This is an extension skill/)).toBeTruthy();
    expect(recipe.getAllByRole("listitem")).toHaveLength(2);
    expect(recipe.queryByText(/This skill can run in the background/)).toBeNull();
  });

  it("shows the page in another language", async () => {
    await renderPage();
    act(() => useLanguageStore.getState().setLocale("zh-CN"));
    const zh = useLanguageStore.getState().translations;
    expect(screen.getByText(zh.skills.catalog)).toBeTruthy();
    expect(within(screen.getByTestId("skill-section-daily")).getByText(/🌅/).textContent).toContain(zh.skillCategories.daily);
  });

  it("keeps the old list when the listing fails and refreshes on the button", async () => {
    let fail = false;
    const host = installMockHost({ list_skills: () => (fail ? Promise.reject("down") : [{ name: "bash", enabled: true }]) });
    render(<SkillsPage />);
    await act(async () => {});
    fail = true;
    await act(async () => fireEvent.click(screen.getByLabelText("Refresh")));
    expect(host.callsOf("list_skills")).toHaveLength(2);
    expect(within(screen.getByTestId("skill-card-bash")).queryByText("Enabled")).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith("Failed to list skills:", "down");
  });
});
