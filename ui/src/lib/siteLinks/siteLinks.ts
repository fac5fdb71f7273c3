// The interface's own settings for the pages that send the user elsewhere: the help site,
// the app-download page and the web chat (`WEB_CHAT_URL`; without it "/web" of
// `WEB_DOMAIN`), and the gateway token
// used when the native side has none (empty: no such token). The host may hand other values
// in `window.__KESTRUN_PAGE_SETTINGS__`; the defaults equal the native settings of the same
// names.
export interface SiteLinkSettings {
  HELP_SITE_URL: string;
  APP_DOWNLOAD_URL: string;
  WEB_DOMAIN: string;
  WEB_CHAT_URL: string;
  GATEWAY_FALLBACK_TOKEN: string;
}

export const SITE_LINK_DEFAULTS: Readonly<SiteLinkSettings> = Object.freeze({
  HELP_SITE_URL: "https://docs.kestrun.ai",
  APP_DOWNLOAD_URL: "https://kestrun.ai/download",
  WEB_DOMAIN: "kestrun.ai",
  WEB_CHAT_URL: "",
  GATEWAY_FALLBACK_TOKEN: "",
});

export function siteLinkSettings(): SiteLinkSettings {
  const given = (typeof window === "undefined" ? undefined : (window.__KESTRUN_PAGE_SETTINGS__ as Record<string, unknown> | undefined)) ?? {};
  const pick = (name: keyof SiteLinkSettings) => (typeof given[name] === "string" ? (given[name] as string) : SITE_LINK_DEFAULTS[name]);
  return {
    HELP_SITE_URL: pick("HELP_SITE_URL"),
    APP_DOWNLOAD_URL: pick("APP_DOWNLOAD_URL"),
    WEB_DOMAIN: pick("WEB_DOMAIN"),
    WEB_CHAT_URL: pick("WEB_CHAT_URL"),
    GATEWAY_FALLBACK_TOKEN: pick("GATEWAY_FALLBACK_TOKEN"),
  };
}

// The web chat: the address the host hands over, else "/web" on the site named by
// WEB_DOMAIN (a bare host name means https).
export function webChatUrl(settings: SiteLinkSettings = siteLinkSettings()): string {
  if (settings.WEB_CHAT_URL) return settings.WEB_CHAT_URL;
  const domain = settings.WEB_DOMAIN.replace(/\/+$/, "");
  const origin = /^https?:\/\//.test(domain) ? domain : `https://${domain}`;
  return `${origin}/web`;
}
