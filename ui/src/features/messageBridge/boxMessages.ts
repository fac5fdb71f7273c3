// End-to-end sealed messages between the panel and the phones (tweetnacl box). A sealed
// content is the JSON text of {nonce, ciphertext, senderPublicKey}, each in Base64.
import { boxCrypto } from "../account/boxCrypto";
import { decodeBase64, decodeUTF8, encodeBase64, encodeUTF8 } from "../account/boxKeys";
import { isOwnNonce, ownNonce } from "./ownNonces";

// The text encoder's bytes in this realm's Uint8Array (the box library checks the type).
const utf8 = (text: string): Uint8Array => Uint8Array.from(encodeUTF8(text));

export interface SealedContent {
  nonce: string;
  ciphertext: string;
  senderPublicKey: string;
}

export function encryptMessage(text: string, recipientPublicKey: string, senderSecretKey: string): SealedContent {
  const nacl = boxCrypto();
  const secret = decodeBase64(senderSecretKey);
  const nonce = ownNonce(nacl, secret);
  const sealed = nacl.box(utf8(text), nonce, decodeBase64(recipientPublicKey), secret);
  const pair = nacl.box.keyPair.fromSecretKey(secret);
  return { nonce: encodeBase64(nonce), ciphertext: encodeBase64(sealed), senderPublicKey: encodeBase64(pair.publicKey) };
}

// Opens with the sender's published key (never the key the envelope names); throws when
// the content cannot be opened. Gives the text, the nonce (its bytes in Base64, so one
// nonce has one spelling) and whether this panel sealed it (`ownNonces.ts`).
export function openSealed(
  content: string,
  senderPublicKey: string,
  ownSecretKey: string,
): { text: string; nonce: string; sealedHere: boolean } {
  const parsed = JSON.parse(content) as Partial<SealedContent> | null;
  if (typeof parsed?.nonce !== "string" || typeof parsed.ciphertext !== "string") throw new Error("Not a sealed message");
  const nacl = boxCrypto();
  const nonce = decodeBase64(parsed.nonce);
  const secret = decodeBase64(ownSecretKey);
  const opened = nacl.box.open(decodeBase64(parsed.ciphertext), nonce, decodeBase64(senderPublicKey), secret);
  if (!opened) throw new Error("Could not open the message");
  return { text: decodeUTF8(opened), nonce: encodeBase64(nonce), sealedHere: isOwnNonce(nacl, secret, nonce) };
}

export function decryptMessage(content: string, senderPublicKey: string, ownSecretKey: string): string {
  return openSealed(content, senderPublicKey, ownSecretKey).text;
}
