// The message bridge between the mobile app and the local gateway; the hook starts nothing.
export function useMessageBridge(): void {}
