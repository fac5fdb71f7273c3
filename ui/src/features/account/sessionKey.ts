// The session key lives with the account module.
export {
  clearSessionKey,
  getSessionKey,
  hasSessionKey,
  restoreSessionKey,
  setSessionKey,
} from "../../modules/account/sessionKey";
