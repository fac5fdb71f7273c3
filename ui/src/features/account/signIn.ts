// Signing a wallet in to the Kestrun service: the 720-hour authorisation text signed first,
// then the service's challenge (checked before it is signed), then the login.
import { prepareBoxCrypto } from "./boxCrypto";
import { storeWalletEncryptionKeys } from "./boxKeys";
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";
import { getNonce, login } from "./service/api";
import { accountKey } from "./sameAccount";
import { isTransportFailure } from "./service/failureText";
import { apiHost, pageSettings } from "./service/pageSettings";
import { setAuthExpiresAt } from "./service/token";
import { setSessionKey } from "./sessionKey";
import { loadWallet, saveWallet, signMessage, unlockPrivateKey, type WalletRecord } from "./wallet";

export const AUTH_DURATION_HOURS = 720;
export type LoginStep = "saving_wallet" | "unlocking_wallet" | "signing" | "connecting_server" | "authenticating" | "preparing_keys";
export type OnStep = (step: LoginStep) => void;

export const UNEXPECTED_CHALLENGE = "Unexpected sign-in message from the service";
export const WRONG_PASSWORD = "Wrong password";

// The first line of the product's authorisation text.
const AUTHORISATION_LINE = "授权 drumvale 自动扣除积分";

// The product's authorisation text (five lines, the labels are the product's Chinese texts).
export function buildAuthorizationMessage(address: string, hours: number, now = new Date()): { text: string; expires: string } {
  const created = now.toISOString();
  const expires = new Date(now.getTime() + hours * 3_600_000).toISOString();
  const text = [
    AUTHORISATION_LINE,
    `钱包地址: ${address}`,
    `授权时长: ${hours} 小时`,
    `创建时间: ${created}`,
    `过期时间: ${expires}`,
  ].join("\n");
  return { text, expires };
}

export async function signAuthorizationMessage(address: string, hours: number, privateKey: string, now = new Date()) {
  const { text, expires } = buildAuthorizationMessage(address, hours, now);
  return { signature: await signMessage(text, privateKey), expires };
}

// The longest challenge the key signs, in UTF-8 bytes.
export const CHALLENGE_MAX_BYTES = 2048;
// A challenge holding the authorisation text's first line, or beginning like it, is never
// signed as a challenge.
const AUTHORISATION_START = /^[\s\uFEFF\u200B-\u200D\u2060]*授权/;

// The page setting `SIGN_IN_CHALLENGE` with "{address}" and "{nonce}" filled in.
export function expectedChallenge(template: string, address: string, nonce: string): string {
  return template.split("{address}").map((part) => part.split("{nonce}").join(nonce)).join(address);
}

// Whether the key may sign the service's challenge. The service words it its own way, so a
// challenge counts when it is a short text that holds the nonce issued in the same answer
// and this wallet's address (as stored or in lower case), and is no authorisation text
// (the key signs only the panel's own, built here). With the page setting
// `SIGN_IN_CHALLENGE` the challenge must besides be that template filled in, whole.
export function isExpectedChallenge(
  message: unknown,
  nonce: unknown,
  address: string,
  template = pageSettings().SIGN_IN_CHALLENGE,
): message is string {
  if (typeof message !== "string" || typeof nonce !== "string" || !nonce || !address) return false;
  if (new TextEncoder().encode(message).length > CHALLENGE_MAX_BYTES) return false;
  if (message.includes(AUTHORISATION_LINE) || AUTHORISATION_START.test(message)) return false;
  const spellings = [address, accountKey(address)];
  if (!message.includes(nonce) || !spellings.some((spelling) => message.includes(spelling))) return false;
  return !template || spellings.some((spelling) => message === expectedChallenge(template, spelling, nonce));
}

const TIMEOUT_MARKS = ["timeout", "timed out", "aborted"];

// The texts the user reads when the service cannot be reached (the product's Chinese texts).
export function toConnectionError(error: unknown): Error {
  const text = errorText(error).toLowerCase();
  if (isTransportFailure(text))
    return new Error(`无法连接服务器 (${apiHost()})，请检查网络连接或防火墙设置`);
  if (TIMEOUT_MARKS.some((mark) => text.includes(mark))) return new Error("连接服务器超时，请检查网络连接或防火墙设置");
  return error instanceof Error ? error : new Error(errorText(error));
}

// Steps 3 to 8 of a sign-in with an unlocked key: authorisation, challenge, login, keys.
async function signInWithKey(record: WalletRecord, privateKey: string, onStep: OnStep): Promise<void> {
  onStep("signing");
  log.info("Step 3: signAuthorizationMessage...");
  const auth = await signAuthorizationMessage(record.address, AUTH_DURATION_HOURS, privateKey);
  log.info("Step 3: authSignature generated, length:", auth.signature.length);

  onStep("connecting_server");
  log.info("Step 4: getNonce...");
  let challenge: { nonce?: string; message?: string };
  try {
    challenge = await getNonce(record.address);
  } catch (error) {
    log.error("Step 4: getNonce FAILED:", errorText(error));
    throw toConnectionError(error);
  }
  const { nonce, message } = challenge ?? {};
  if (!isExpectedChallenge(message, nonce, record.address)) {
    log.error("Step 4: challenge refused:", { hasNonce: typeof nonce === "string" && !!nonce });
    throw new Error(UNEXPECTED_CHALLENGE);
  }
  log.info("Step 4: nonce received:", nonce!.slice(0, 20));

  log.info("Step 5: signMessage...");
  const signature = await signMessage(message, privateKey);
  log.info("Step 5: signature generated, length:", signature.length);

  onStep("authenticating");
  log.info("Step 6: login API call...");
  try {
    const answer = await login(record.address, nonce!, signature, auth.signature, AUTH_DURATION_HOURS);
    log.info("Step 6: login response:", { received: !!answer, hasToken: typeof answer?.token === "string" });
  } catch (error) {
    log.error("Step 6: login FAILED:", errorText(error));
    throw toConnectionError(error);
  }
  setAuthExpiresAt(auth.expires);

  onStep("preparing_keys");
  const key = privateKey.startsWith("0x") ? privateKey : `0x${privateKey}`;
  await prepareBoxCrypto();
  setSessionKey(key);
  storeWalletEncryptionKeys(key);
}

// Stores a new or imported wallet, then signs it in. Answers the stored record.
export async function saveAndSignIn(privateKey: string, password: string, onStep: OnStep): Promise<WalletRecord> {
  onStep("saving_wallet");
  log.info("saveAndLogin START", { keyLength: privateKey.length });
  log.info("Step 1: saveWallet...");
  await saveWallet(privateKey, password);
  log.info("Step 1: saveWallet done");
  const record = loadWallet();
  log.info("Step 2: loadWallet result:", record?.address ?? "null");
  if (!record) throw new Error("Failed to load saved wallet");
  await signInWithKey(record, privateKey, onStep);
  return record;
}

// Signs the stored wallet in again with its password.
export async function signInWithPassword(password: string, onStep: OnStep): Promise<WalletRecord> {
  onStep("unlocking_wallet");
  log.info("passwordLogin START");
  const record = loadWallet();
  if (!record) throw new Error("Failed to load saved wallet");
  const key = await unlockPrivateKey(password);
  if (!key) throw new Error(WRONG_PASSWORD);
  await signInWithKey(record, key, onStep);
  return record;
}
