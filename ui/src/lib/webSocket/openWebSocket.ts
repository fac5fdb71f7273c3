// A browser socket to `url`, seen through the narrow shape its user declares (the browser's
// socket has that shape; its handlers take wider events).
export const openWebSocket = <Socket>(url: string): Socket => new WebSocket(url) as unknown as Socket;
