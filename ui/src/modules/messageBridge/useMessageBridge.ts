// Carries messages between the mobile app and the local gateway. Comes with the message
// bridge issue; until then it does nothing.
export function useMessageBridge(): void {}
