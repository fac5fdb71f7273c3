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
// A refused key (403) means the panel that printed this page's address has ended or
// restarted with another key: every call would be refused alike. The page is told once,
// by the flag and the window event "kestrun:panel-gone", and shows how to reach the
// running panel; the call fails with a text that says the same.
const PANEL_GONE_TEXT = "The panel this page talked to has ended or restarted; open the address the running panel printed";
function panelGone() {
  if (window.__KESTRUN_PANEL_GONE__) return;
  window.__KESTRUN_PANEL_GONE__ = true;
  try {
    window.dispatchEvent(new Event("kestrun:panel-gone"));
  } catch (_) {}
}
const transport = {
  nativeDialogs: false,
  invoke(cmd, args) {
    return fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestrun-Key": key, "X-Kestrun-Command": cmd },
      body: JSON.stringify({ cmd, args }),
    }).then((response) => {
      if (response.status === 403) {
        panelGone();
        return { ok: false, error: PANEL_GONE_TEXT };
      }
      // A refusal in the invoke's own form (503 busy: {"ok": false, "error"}) is read as one.
      return response.ok || (response.headers.get("Content-Type") || "").startsWith("application/json")
        ? response.json()
        : response.text().then((text) => ({ ok: false, error: text || `HTTP ${response.status}` }));
    });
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
