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
}
