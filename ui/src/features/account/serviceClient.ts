// The session token of the Kestrun service, as stored.
export const AUTH_TOKEN_KEY = "drumvale_auth_token";

export function getToken(): string | null {
  try {
    return localStorage.getItem(AUTH_TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

export function isAuthenticated(): boolean {
  return getToken() !== null;
}
