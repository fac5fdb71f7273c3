// Transport of the loopback server: calls are POSTs carrying the key from the address's
// fragment (kept for reloads in session storage); events come as server-sent events.
const KEY_ITEM = "kestrun-bridge-key";
const KEY_PATTERN = /(?:^#|&)key=([0-9A-Za-z_-]+)/;
// The key in the address, kept for reloads of this tab and taken out of the address bar.
function keyFromAddress() {
  const found = KEY_PATTERN.exec(location.hash);
  if (!found) return "";
  try {
    sessionStorage.setItem(KEY_ITEM, found[1]);
  } catch (_) {}
  history.replaceState(history.state, "", location.pathname + location.search);
  return found[1];
}
let key = keyFromAddress();
if (!key) {
  try {
    key = sessionStorage.getItem(KEY_ITEM) || "";
  } catch (_) {}
}
// A refused key (403) means the panel that printed this page's address has ended or
// restarted with another key: every call would be refused alike. The page is told by the
// flag and the window event "kestrun:panel-gone" (sent at each change of the flag), and
// shows how to reach the running panel; the call fails with a text that says the same.
const PANEL_GONE_TEXT = "The panel this page talked to has ended or restarted; open the address the running panel printed";
// A page opened without a key (a tab opened from the address bar, from which the key was
// taken out) asks nothing: it is gone from the start, with `__KESTRUN_PANEL_KEY_MISSING__`
// set, so that it says where the address with the key is rather than that a panel ended.
const KEY_MISSING_TEXT = "This page has no key; open the address the running panel printed";
function tell(name) {
  try {
    window.dispatchEvent(new Event(name));
  } catch (_) {}
}
function setGone(gone) {
  if (!!window.__KESTRUN_PANEL_GONE__ === gone) return;
  window.__KESTRUN_PANEL_GONE__ = gone;
  window.__KESTRUN_PANEL_KEY_MISSING__ = gone && !key;
  tell("kestrun:panel-gone");
}
const panelGone = () => setGone(true);
if (!key) panelGone();
// No answer at all (the connection refused or cut) and a failed event stream mean the
// panel may have ended. The transport then asks the panel at once, and again every
// PANEL_PROBE_MS while nothing answers: while it does not, the flag
// `__KESTRUN_PANEL_UNREACHABLE__` is true; each change of it sends the window event
// "kestrun:panel-reach". Any answer ends that (a refused key is the gone panel above):
// the event stream is opened again at once, and the page reads what it missed.
const PANEL_UNREACHABLE_TEXT = "The panel this page talked to is not running or cannot be reached";
const PANEL_PROBE_MS = 1000;
let probing = false;
let onReachedAgain = () => {};
// An event stream that was open and fails while the panel answers was cut by the panel (a
// page that falls too far behind its events is dropped): it is opened again at once, and the
// window event "kestrun:events-missed" tells the page to read again what it may have missed.
// Nothing else changes: the panel is reachable all along. A stream refused before it opened
// (too many streams) is left to the browser, as before.
let onAnsweredAfterCut = () => {};
function setUnreachable(down) {
  if (!!window.__KESTRUN_PANEL_UNREACHABLE__ === down) return;
  window.__KESTRUN_PANEL_UNREACHABLE__ = down;
  if (!down && !window.__KESTRUN_PANEL_GONE__) onReachedAgain();
  tell("kestrun:panel-reach");
}
// A page going away (a reload, the tab closed) lets go of what it holds on "pagehide": the
// calls it makes from then on are sent with keepalive, which the unload does not cancel, so
// the panel hears them however quickly the page is gone. This listener comes before any of
// the page's own. Keepalive calls share a small budget (64 KiB in flight): one refused for it
// is sent as usual.
let leaving = false;
window.addEventListener("pagehide", () => void (leaving = true));
window.addEventListener("pageshow", () => void (leaving = false));
function post(cmd, args) {
  const request = {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kestrun-Key": key, "X-Kestrun-Command": cmd },
    body: JSON.stringify({ cmd, args }),
  };
  if (!leaving) return fetch("/__bridge/invoke", request);
  return fetch("/__bridge/invoke", { ...request, keepalive: true }).catch(() => fetch("/__bridge/invoke", request));
}
// Every answer of the panel passes here: it is reachable, and a 403 says it is gone.
function answered(response) {
  const refused = response.status === 403;
  if (refused) panelGone();
  setUnreachable(false);
  return !refused;
}
// One round of questions at a time, the cheapest call there is; none once the panel is gone.
function probePanel() {
  if (probing || window.__KESTRUN_PANEL_GONE__) return;
  probing = true;
  const ask = () =>
    post("plugin:app|version", {}).then(
      (response) => {
        probing = false;
        if (answered(response)) onAnsweredAfterCut();
      },
      () => {
        if (window.__KESTRUN_PANEL_GONE__) {
          probing = false;
          return;
        }
        setUnreachable(true);
        setTimeout(ask, PANEL_PROBE_MS);
      },
    );
  ask();
}
const transport = {
  nativeDialogs: false,
  invoke(cmd, args) {
    if (!key) return Promise.resolve({ ok: false, error: KEY_MISSING_TEXT });
    return post(cmd, args).then(
      (response) => {
        if (!answered(response)) return { ok: false, error: PANEL_GONE_TEXT };
        // A refusal in the invoke's own form (503 busy: {"ok": false, "error"}) is read as one.
        return response.ok || (response.headers.get("Content-Type") || "").startsWith("application/json")
          ? response.json()
          : response.text().then((text) => ({ ok: false, error: text || `HTTP ${response.status}` }));
      },
      () => {
        probePanel();
        return { ok: false, error: PANEL_UNREACHABLE_TEXT };
      },
    );
  },
  start(deliver) {
    const watched = new Set();
    const listenOn = (source, event) =>
      source.addEventListener(event, (e) => {
        let payload = null;
        try {
          payload = JSON.parse(e.data);
        } catch (_) {}
        deliver(event, payload);
      });
    let cut = false;
    const open = () => {
      cut = false;
      if (!key) return { readyState: EventSource.CLOSED, close() {}, addEventListener() {} };
      const source = new EventSource("/__bridge/events?key=" + encodeURIComponent(key));
      let wasOpen = false;
      source.addEventListener("open", () => {
        wasOpen = true;
        setUnreachable(false);
      });
      source.addEventListener("error", () => {
        if (wasOpen) cut = true;
        probePanel();
      });
      for (const event of watched) listenOn(source, event);
      return source;
    };
    let source = open();
    // The browser reconnects a dropped stream only after a pause of its own, and never one
    // it closed: a panel that answers again gets a stream at once.
    onReachedAgain = () => {
      if (source.readyState === EventSource.OPEN) return;
      source.close();
      source = open();
    };
    onAnsweredAfterCut = () => {
      if (!cut) return;
      onReachedAgain();
      cut = false;
      tell("kestrun:events-missed");
    };
    // The running panel's address typed into this tab: only the fragment changed, so the
    // browser does not load the page again. The new key is taken as the page's own and the
    // panel asked at once. Its answer opens the event stream with the new key, says
    // "kestrun:panel-key" (what the page knows came from another panel: it starts again
    // under the new one) and ends the gone state; no answer at all is the unreachable panel
    // above; a refusal leaves the page gone. A page opened without a key, or with one
    // refused from its start, goes on the same way: nothing is loaded again.
    window.addEventListener("hashchange", () => {
      const given = keyFromAddress();
      if (!given || given === key) return;
      key = given;
      source.close();
      const wasUnreachable = !!window.__KESTRUN_PANEL_UNREACHABLE__;
      post("plugin:app|version", {}).then(
        (response) => {
          if (!answered(response)) return;
          // An unreachable panel's answer has opened the stream already.
          if (!wasUnreachable) onReachedAgain();
          tell("kestrun:panel-key");
          setGone(false);
        },
        () => {
          setGone(false);
          probePanel();
        },
      );
    });
    // Events sent before the stream is open are not kept for it: a listener counts once it is.
    const first = source;
    const opened = new Promise((resolve) => {
      if (first.readyState !== EventSource.CONNECTING) resolve();
      first.addEventListener("open", () => resolve());
      first.addEventListener("error", () => first.readyState === EventSource.CLOSED && resolve());
      setTimeout(resolve, 2000);
    });
    return (event) => {
      if (watched.has(event)) return opened;
      watched.add(event);
      listenOn(source, event);
      return opened;
    };
  },
};
