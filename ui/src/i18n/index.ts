export * from "./languages";
export * from "./languageStore";
