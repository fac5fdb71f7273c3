// Keys for sealing reply files for one phone.
export interface FileKeys {
  recipientPublicKey: string;
  senderSecretKey: string;
}
