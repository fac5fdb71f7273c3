// The service client's session token. Requests to the Kestrun service (customFetch and
// the device and message endpoints) come with the account issue.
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
