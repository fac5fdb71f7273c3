// The service token in local storage, the authorisation's end beside it, and the token's
// `exp` claim.
export const AUTH_TOKEN_KEY = "drumvale_auth_token";
// The end of the signed authorisation (ISO 8601), stored by the sign-in, removed with the token.
export const AUTH_EXPIRES_AT_KEY = "kestrun_auth_expires_at";

function read(key: string): string | null {
  try {
    return localStorage.getItem(key) || null;
  } catch {
    return null;
  }
}

export function getToken(): string | null {
  return read(AUTH_TOKEN_KEY);
}

export function setToken(token: string): void {
  localStorage.setItem(AUTH_TOKEN_KEY, token);
}

export function clearToken(): void {
  localStorage.removeItem(AUTH_TOKEN_KEY);
  localStorage.removeItem(AUTH_EXPIRES_AT_KEY);
}

export const logout = clearToken;

export function isAuthenticated(): boolean {
  return getToken() !== null;
}

export function setAuthExpiresAt(iso: string): void {
  localStorage.setItem(AUTH_EXPIRES_AT_KEY, iso);
}

// The stored authorisation end in milliseconds, or null.
export function getAuthExpiresAt(): number | null {
  const text = read(AUTH_EXPIRES_AT_KEY);
  const ms = text ? Date.parse(text) : NaN;
  return Number.isFinite(ms) ? ms : null;
}

// The token's `exp` (seconds since 1970) from its Base64url payload; null when the token is
// no three-part JWT or the claim is missing, zero or unreadable.
export function getTokenExpiry(token: string): number | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const base64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const payload = JSON.parse(atob(base64.padEnd(Math.ceil(base64.length / 4) * 4, "=")));
    const exp = payload?.exp;
    return typeof exp === "number" && Number.isFinite(exp) && exp !== 0 ? exp : null;
  } catch {
    return null;
  }
}
