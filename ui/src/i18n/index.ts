export * from "./languages";
export * from "./languageStore";
export * from "./isolated";
