// Transport of the loopback server: calls are POSTs carrying the key from the address's
// fragment (kept for reloads in session storage); events come as server-sent events.
const KEY_ITEM = "kestrun-bridge-key";
let key = "";
const found = /(?:^#|&)key=([0-9A-Za-z_-]+)/.exec(location.hash);
if (found) {
  key = found[1];
  try {
    sessionStorage.setItem(KEY_ITEM, key);
  } catch (_) {}
  history.replaceState(history.state, "", location.pathname + location.search);
} else {
  try {
    key = sessionStorage.getItem(KEY_ITEM) || "";
  } catch (_) {}
}
const transport = {
  nativeDialogs: false,
  invoke(cmd, args) {
    return fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestrun-Key": key, "X-Kestrun-Command": cmd },
      body: JSON.stringify({ cmd, args }),
    }).then((response) =>
      // A refusal in the invoke's own form (503 busy: {"ok": false, "error"}) is read as one.
      response.ok || (response.headers.get("Content-Type") || "").startsWith("application/json")
        ? response.json()
        : response.text().then((text) => ({ ok: false, error: text || `HTTP ${response.status}` })),
    );
  },
  start(deliver) {
    const source = new EventSource("/__bridge/events?key=" + encodeURIComponent(key));
    // Events sent before the stream is open are not kept for it: a listener counts once it is.
    const opened = new Promise((resolve) => {
      if (source.readyState === EventSource.OPEN) resolve();
      source.addEventListener("open", () => resolve());
      source.addEventListener("error", () => source.readyState === EventSource.CLOSED && resolve());
      setTimeout(resolve, 2000);
    });
    const watched = new Set();
    return (event) => {
      if (watched.has(event)) return opened;
      watched.add(event);
      source.addEventListener(event, (e) => {
        let payload = null;
        try {
          payload = JSON.parse(e.data);
        } catch (_) {}
        deliver(event, payload);
      });
      return opened;
    };
  },
};
