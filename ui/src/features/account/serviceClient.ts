// The service token, kept by the service client (modules/account).
export { AUTH_TOKEN_KEY, getToken, isAuthenticated } from "../../modules/account/token";
