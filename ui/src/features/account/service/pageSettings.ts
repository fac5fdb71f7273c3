// The settings the host hands the page when it loads (the script interface defines
// `window.__KESTRUN_PAGE_SETTINGS__`); outside the host the compiled defaults apply.
export interface PageSettings {
  SERVICE_BASE_URL: string;
  APP_ORIGIN: string;
  POINTS_STORE_API_URL: string;
  POINTS_STORE_URL: string;
  CHAIN_RPC_NODES: string;
  POINT_TOKEN_ADDRESS: string;
  POINTS_SPENDER: string;
  CHAIN_ID: string;
  CHAIN_RECEIPT_WAIT_MS: string;
  BRIDGE_FIRST_CONTENT_WAIT_MS: string;
  BRIDGE_QUEUE_PROBE_MS: string;
  GATEWAY_STATUS_POLL_MS: string;
  SIGN_IN_CHALLENGE: string;
}

declare global {
  interface Window {
    __KESTRUN_PAGE_SETTINGS__?: Partial<PageSettings>;
  }
}

const DEFAULTS: PageSettings = {
  SERVICE_BASE_URL: "https://api.kestrun.ai",
  APP_ORIGIN: "",
  POINTS_STORE_API_URL: "https://api.tarnquill.com",
  // Filled by a release; empty means no purchase page and no chain.
  POINTS_STORE_URL: "",
  CHAIN_RPC_NODES: "",
  POINT_TOKEN_ADDRESS: "",
  POINTS_SPENDER: "",
  CHAIN_ID: "",
  CHAIN_RECEIPT_WAIT_MS: "300000",
  BRIDGE_FIRST_CONTENT_WAIT_MS: "30000",
  BRIDGE_QUEUE_PROBE_MS: "5000",
  GATEWAY_STATUS_POLL_MS: "60000",
  // A stricter sign-in: the service's challenge, whole, with "{address}" and "{nonce}";
  // empty, any short challenge holding both is signed (account/signIn.ts).
  SIGN_IN_CHALLENGE: "",
};

export function pageSettings(): PageSettings {
  const given = (typeof window === "undefined" ? undefined : window.__KESTRUN_PAGE_SETTINGS__) ?? {};
  const pick = (name: keyof PageSettings) => (typeof given[name] === "string" ? given[name]! : DEFAULTS[name]);
  const settings = { ...DEFAULTS };
  for (const name of Object.keys(DEFAULTS) as Array<keyof PageSettings>) settings[name] = pick(name);
  return settings;
}

// Whether the points chain is set: its nodes and the token's contract.
export function chainConfigured(): boolean {
  const settings = pageSettings();
  return settings.CHAIN_RPC_NODES.trim() !== "" && settings.POINT_TOKEN_ADDRESS.trim() !== "";
}

// A setting that holds a wait: a positive whole number of milliseconds, else `fallback`.
export function millisecondsSetting(value: string | undefined, fallback: number): number {
  const text = (value ?? "").trim();
  const ms = /^\d+$/.test(text) ? Number(text) : NaN;
  return Number.isSafeInteger(ms) && ms > 0 ? ms : fallback;
}

const withoutFinalSlash = (url: string) => url.replace(/\/+$/, "");

// The service's API root: its base address without a final "/", then "/api/v1".
export function apiBase(): string {
  return `${withoutFinalSlash(pageSettings().SERVICE_BASE_URL)}/api/v1`;
}

// The host name of the service, as the connection texts name it.
export function apiHost(): string {
  try {
    return new URL(apiBase()).hostname;
  } catch {
    return apiBase();
  }
}

// The Origin the host's fetch sends: the setting, else the page's own origin.
export function appOrigin(): string {
  return pageSettings().APP_ORIGIN || window.location.origin;
}

export function pointsStoreApiUrl(): string {
  return withoutFinalSlash(pageSettings().POINTS_STORE_API_URL);
}

// The store's purchase page for an account id ("" when no store is set).
export function pointsPurchaseUrl(id: string): string {
  const store = withoutFinalSlash(pageSettings().POINTS_STORE_URL);
  return store ? `${store}/pricing.html?id=${encodeURIComponent(id)}` : "";
}
