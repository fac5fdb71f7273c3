// Keys for sealing reply files for one phone.
export interface FileKeys {
  recipientPublicKey: string;
  senderSecretKey: string;
}

// Whose attachments these are: the message that carries them, the panel's secret key that
// opens its files, and the published key a phone seals its files under.
export interface MediaSource {
  messageId: string;
  secretKey?: string;
  senderPublicKey?: string;
  // The nonces of the files this very message's media opened in an earlier pass (the plain
  // forward after a failed stream makes them again), kept by the forward with the message
  // object: only these may open again. Absent: none may.
  opened?: Set<string>;
}
