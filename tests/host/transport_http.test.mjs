// The loopback transport's page side (src/host/scripts/transport_http.js) with a scripted
// fetch, event stream and timers: a panel that stops answering is said to be unreachable,
// one that answers again is said to be back (its event stream opened again at once), one
// that refuses the key is gone; never two rounds of questions at once.
import { readFileSync } from "node:fs";
import { strict as assert } from "node:assert";
import vm from "node:vm";

const source = readFileSync(process.argv[2], "utf8");

// `panel.answer` decides how the panel answers each request: "refused" (no connection),
// or an HTTP status.
function loadTransport({ hash = "#key=abc", stored = null } = {}) {
  const panel = { answer: 200, asked: [], keys: [], keepalive: [], refuseKeepalive: false, reloads: 0 };
  const told = [];
  const windowListeners = {};
  const timers = [];
  const streams = [];
  const reach = [];
  class FakeEventSource {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = FakeEventSource.CONNECTING;
      this.handlers = {};
      streams.push(this);
    }
    addEventListener(type, handler) {
      (this.handlers[type] ??= []).push(handler);
    }
    close() {
      this.readyState = FakeEventSource.CLOSED;
    }
    fire(type, data, state) {
      if (state !== undefined) this.readyState = state;
      for (const handler of this.handlers[type] ?? []) handler({ data });
    }
  }
  const window = {
    dispatchEvent(event) {
      told.push(event.type);
      if (event.type === "kestrun:panel-reach") reach.push(window.__KESTRUN_PANEL_UNREACHABLE__);
    },
    addEventListener(type, handler) {
      (windowListeners[type] ??= []).push(handler);
    },
  };
  const fetch = async (_path, init) => {
    panel.asked.push(init.headers["X-Kestrun-Command"]);
    panel.keys.push(init.headers["X-Kestrun-Key"]);
    panel.keepalive.push(init.keepalive === true);
    if (init.keepalive && panel.refuseKeepalive) throw new TypeError("keepalive budget exceeded");
    if (panel.answer === "refused") throw new TypeError("Failed to fetch");
    const status = panel.answer;
    return {
      status,
      ok: status === 200,
      headers: { get: () => "application/json" },
      json: async () => ({ ok: true, value: "answer" }),
      text: async () => "",
    };
  };
  const context = {
    window,
    fetch,
    EventSource: FakeEventSource,
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    location: {
      hash,
      pathname: "/",
      search: "",
      reload: () => panel.reloads++,
    },
    history: {
      state: null,
      replaceState() {
        context.location.hash = "";
      },
    },
    sessionStorage: {
      setItem(_name, value) {
        stored = value;
      },
      getItem: () => stored,
    },
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    JSON,
    encodeURIComponent,
  };
  vm.runInNewContext(`${source}\nthis.transportForTest = transport;`, context);
  const delivered = [];
  const watch = context.transportForTest.start((event, payload) => delivered.push([event, payload]));
  // Runs the probe timers due now (the stream's own 2 s fallback is left alone).
  const probeTimersDue = () => timers.filter((t) => t.ms === 1000).length;
  const runProbeTimers = () => {
    const due = timers.filter((t) => t.ms === 1000);
    for (const t of due) timers.splice(timers.indexOf(t), 1);
    for (const t of due) t.fn();
  };
  // The address typed into the tab with another fragment: the browser sends "hashchange".
  const typeAddress = (fragment) => {
    context.location.hash = fragment;
    for (const handler of windowListeners.hashchange ?? []) handler({});
  };
  // The page's own "pagehide" (a reload, the tab closed) and "pageshow" (back from the cache).
  const fire = (type) => {
    for (const handler of windowListeners[type] ?? []) handler({});
  };
  const stream = () => streams.at(-1);
  return {
    transport: context.transportForTest,
    window,
    panel,
    streams,
    stream,
    reach,
    told,
    delivered,
    watch,
    probeTimersDue,
    runProbeTimers,
    typeAddress,
    fire,
    stored: () => stored,
  };
}

const settle = () => new Promise((done) => setImmediate(done));

// A refused call: said unreachable, asked again each second, back at the first answer,
// with a new event stream that carries the events watched before.
{
  const t = loadTransport();
  t.watch("gateway-status");
  t.panel.answer = "refused";
  const answer = await t.transport.invoke("get_gateway_status", {});
  assert.equal(answer.ok, false);
  assert.match(answer.error, /not running or cannot be reached/);
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, true, "said once the probe is refused too");
  assert.deepEqual(t.reach, [true]);
  t.runProbeTimers();
  await settle();
  assert.deepEqual(t.reach, [true], "still unreachable, said once");
  assert.equal(t.probeTimersDue(), 1, "asked again later");
  t.panel.answer = 200;
  t.runProbeTimers();
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, false);
  assert.deepEqual(t.reach, [true, false]);
  assert.equal(t.probeTimersDue(), 0, "no question once it answers");
  assert.equal(t.streams.length, 2, "the event stream is opened again");
  assert.equal(t.streams[0].readyState, 2, "the old one closed");
  t.streams[1].fire("gateway-status", '{"seq":1}', 1);
  assert.deepEqual(t.delivered, [["gateway-status", { seq: 1 }]]);
  assert.equal(t.panel.asked.filter((c) => c === "plugin:app|version").length, 3);
}

// The event stream fails while the panel answers: nothing is said, the stream is left to
// the browser.
{
  const t = loadTransport();
  t.streams[0].fire("error", undefined, 0);
  await settle();
  assert.deepEqual(t.reach, []);
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, undefined);
  assert.equal(t.streams.length, 1);
  assert.equal(t.probeTimersDue(), 0);
}

// A stream that was open fails while the panel answers: the panel cut it (the page fell too
// far behind). It is opened again at once, with the events watched before, and the page is
// told to read again what it missed; nothing says the panel was unreachable. The new stream
// failing before it opened is left to the browser: no round of new streams.
{
  const t = loadTransport();
  t.watch("gateway-status");
  t.streams[0].fire("open", undefined, 1);
  t.streams[0].fire("error", undefined, 0);
  await settle();
  assert.equal(t.streams.length, 2, "opened again at once");
  assert.equal(t.streams[0].readyState, 2, "the browser's own reconnection closed");
  assert.deepEqual(t.told, ["kestrun:events-missed"]);
  assert.deepEqual(t.reach, []);
  t.streams[1].fire("gateway-status", '{"seq":5}', 1);
  assert.deepEqual(t.delivered, [["gateway-status", { seq: 5 }]]);
  t.streams[1].readyState = 0;
  t.streams[1].fire("error", undefined, 2);
  await settle();
  assert.equal(t.streams.length, 2);
  assert.deepEqual(t.told, ["kestrun:events-missed"]);
}

// The stream fails again and again and calls fail while the panel is down: one round of
// questions, never two; the stream reconnecting by itself ends it too.
{
  const t = loadTransport();
  t.panel.answer = "refused";
  t.streams[0].fire("error", undefined, 0);
  await settle();
  for (let i = 0; i < 3; i++) {
    t.streams[0].fire("error", undefined, 0);
    await t.transport.invoke("list_channels", {});
  }
  await settle();
  assert.equal(t.probeTimersDue(), 1);
  assert.equal(t.panel.asked.filter((c) => c === "plugin:app|version").length, 1);
  t.panel.answer = 200;
  t.streams[0].fire("open", undefined, 1);
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, false);
  assert.equal(t.streams.length, 1, "an open stream is kept");
}

// Another panel answers with another key: gone, no longer unreachable, no more questions
// and no new stream.
{
  const t = loadTransport();
  t.panel.answer = "refused";
  t.streams[0].fire("error", undefined, 0);
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, true);
  t.panel.answer = 403;
  t.runProbeTimers();
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, true);
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, false);
  assert.equal(t.streams.length, 1);
  t.streams[0].fire("error", undefined, 2);
  await settle();
  assert.equal(t.probeTimersDue(), 0);
  const answer = await t.transport.invoke("get_gateway_status", {});
  assert.match(answer.error, /open the address the running panel printed/);
}
// A page that worked, then lost its panel (another key now): the running panel's address
// typed into the tab is taken without a reload, the calls and a new event stream carry the
// new key, the page is told to read again and is no longer gone; the address bar loses
// the key again and a reload of the tab keeps it.
{
  const t = loadTransport();
  t.watch("gateway-status");
  await t.transport.invoke("get_gateway_status", {});
  t.panel.answer = 403;
  await t.transport.invoke("get_gateway_status", {});
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, true);
  assert.equal(t.window.__KESTRUN_PANEL_KEY_MISSING__, false);
  t.stream().fire("error", undefined, 2);
  t.panel.answer = 200;
  t.told.length = 0;
  t.typeAddress("#key=def");
  await settle();
  assert.equal(t.panel.reloads, 0);
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, false);
  assert.deepEqual(t.told, ["kestrun:panel-key", "kestrun:panel-gone"]);
  assert.equal(t.panel.keys.at(-1), "def");
  assert.equal(t.streams.length, 2, "one new stream");
  assert.match(t.stream().url, /key=def$/);
  assert.equal(t.streams[0].readyState, 2);
  t.stream().fire("gateway-status", '{"seq":1}', 1);
  assert.deepEqual(t.delivered, [["gateway-status", { seq: 1 }]], "the events watched before come on the new stream");
  assert.equal(t.stored(), "def");
  const answer = await t.transport.invoke("get_gateway_status", {});
  assert.equal(answer.ok, true);
  assert.equal(t.panel.keys.at(-1), "def");
  // The same address again changes nothing.
  t.typeAddress("#key=def");
  await settle();
  assert.equal(t.streams.length, 2);
}

// A typed key the panel refuses too leaves the page gone, with no stream for that key.
{
  const t = loadTransport();
  await t.transport.invoke("get_gateway_status", {});
  t.panel.answer = 403;
  t.typeAddress("#key=wrong");
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, true);
  assert.equal(t.streams.length, 1);
  assert.equal(t.panel.reloads, 0);
}

// A new key while no panel answers on the port: unreachable, asked again each second; the
// first answer opens the stream with the new key.
{
  const t = loadTransport();
  await t.transport.invoke("get_gateway_status", {});
  t.panel.answer = "refused";
  t.typeAddress("#key=def");
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, true);
  assert.equal(t.probeTimersDue(), 1);
  t.panel.answer = 200;
  t.runProbeTimers();
  await settle();
  assert.equal(t.window.__KESTRUN_PANEL_UNREACHABLE__, false);
  assert.equal(t.streams.length, 2);
  assert.match(t.stream().url, /key=def$/);
}

// A page opened without a key (none in the address, none kept for the tab) asks nothing and
// says the key is missing, not that a panel ended; given the address, it takes the key
// without loading again (kept for the tab), opens its event stream with it and is told to
// start again under it.
{
  const t = loadTransport({ hash: "" });
  t.watch("gateway-status");
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, true);
  assert.equal(t.window.__KESTRUN_PANEL_KEY_MISSING__, true);
  assert.deepEqual(t.told, ["kestrun:panel-gone"]);
  const answer = await t.transport.invoke("get_gateway_status", {});
  assert.match(answer.error, /This page has no key; open the address the running panel printed/);
  assert.deepEqual(t.panel.asked, []);
  assert.equal(t.streams.length, 0, "no stream without a key");
  t.told.length = 0;
  t.typeAddress("#key=def");
  await settle();
  assert.equal(t.panel.reloads, 0);
  assert.equal(t.stored(), "def");
  assert.deepEqual(t.told, ["kestrun:panel-key", "kestrun:panel-gone"]);
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, false);
  assert.equal(t.window.__KESTRUN_PANEL_KEY_MISSING__, false);
  assert.equal(t.streams.length, 1);
  assert.match(t.stream().url, /key=def$/);
  t.stream().fire("gateway-status", '{"seq":1}', 1);
  assert.deepEqual(t.delivered, [["gateway-status", { seq: 1 }]], "the events watched before the key come on its stream");
}

// A page whose kept key was refused from its start goes on the same way under the new key.
{
  const t = loadTransport({ hash: "", stored: "old" });
  t.panel.answer = 403;
  await t.transport.invoke("get_gateway_status", {});
  assert.equal(t.window.__KESTRUN_PANEL_KEY_MISSING__, false, "a refused key reads as a panel gone");
  t.panel.answer = 200;
  t.typeAddress("#key=def");
  await settle();
  assert.equal(t.panel.reloads, 0);
  assert.equal(t.window.__KESTRUN_PANEL_GONE__, false);
  assert.equal(t.panel.keys.at(-1), "def");
}
// A page going away lets go of its messages on "pagehide": those calls are sent with
// keepalive, which the unload does not cancel; one the keepalive budget refuses goes as usual.
{
  const t = loadTransport();
  await t.transport.invoke("claim_message", { messageId: "m1", pageId: "p" });
  t.fire("pagehide");
  const released = await t.transport.invoke("release_message", { messageId: "m1", pageId: "p" });
  assert.equal(released.ok, true);
  t.panel.refuseKeepalive = true;
  assert.equal((await t.transport.invoke("release_message", { messageId: "m2", pageId: "p" })).ok, true);
  t.fire("pageshow");
  await t.transport.invoke("claim_message", { messageId: "m3", pageId: "p" });
  assert.deepEqual(t.panel.asked, ["claim_message", "release_message", "release_message", "release_message", "claim_message"]);
  assert.deepEqual(t.panel.keepalive, [false, true, true, false, false]);
}
console.log("transport http: ok");
