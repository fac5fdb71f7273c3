// How each channel logs in, and the dialog's own texts in English or Chinese (by the
// browser's language, not the panel's).
export type LoginMethod = "token" | "qr" | "oauth";

export interface TokenField {
  key: string;
  label: string;
  placeholder: string;
}

export interface ChannelLogin {
  name: string;
  method: LoginMethod;
  accountField: boolean;
  // The hidden fields of the token form; their values go to the configuration under `key`.
  fields: TokenField[];
}

const field = (label: string, placeholder = "Enter token", key = "botToken"): TokenField => ({ key, label, placeholder });

const TABLE: Record<string, ChannelLogin> = {
  telegram: { name: "Telegram", method: "token", accountField: true, fields: [field("Bot Token", "123456789:ABCdefGHIjkl...")] },
  discord: { name: "Discord", method: "token", accountField: true, fields: [field("Bot Token", "MTIzNDU2Nzg5...")] },
  whatsapp: { name: "WhatsApp", method: "qr", accountField: false, fields: [] },
  slack: {
    name: "Slack",
    method: "token",
    accountField: true,
    fields: [field("Bot Token", "xoxb-...", "botToken"), field("App Token", "xapp-...", "appToken")],
  },
  signal: { name: "Signal", method: "qr", accountField: false, fields: [] },
  imessage: { name: "iMessage", method: "token", accountField: false, fields: [field("Configuration")] },
  msteams: { name: "MS Teams", method: "oauth", accountField: false, fields: [] },
  googlechat: { name: "Google Chat", method: "oauth", accountField: false, fields: [] },
  matrix: { name: "Matrix", method: "token", accountField: true, fields: [field("Access Token", "Enter token", "token")] },
};

export function channelLogin(channel: string): ChannelLogin {
  return TABLE[channel] ?? { name: channel, method: "token", accountField: false, fields: [field("Token")] };
}

export const prefersChinese = (language: string = typeof navigator === "undefined" ? "" : navigator.language) =>
  language.toLowerCase().startsWith("zh");

// One text of the dialog in the browser's language.
export const pick = (en: string, zh: string, language?: string) => (prefersChinese(language) ? zh : en);

// The configuration a token form sends: every field, all of them required.
export function tokenConfig(login: ChannelLogin, values: Record<string, string>): Record<string, string> | null {
  const config: Record<string, string> = {};
  for (const f of login.fields) {
    const value = (values[f.key] ?? "").trim();
    if (!value) return null;
    config[f.key] = value;
  }
  return config;
}

// A pairing code of 8 characters reads as "ABCD-EFGH"; any other stays as it is.
export const formatPairingCode = (code: string) => (code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code);

// The retry on "515" needs the number on its own, not inside another number.
export const mentions515 = (message: string) => /(^|\D)515(\D|$)/.test(message);
