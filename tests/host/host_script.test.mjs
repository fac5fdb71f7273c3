// The page-side host interface (src/host/scripts/host_core.js) with a scripted transport:
// events that arrive while a listen call is still on its way are delivered, not dropped.
import { readFileSync } from "node:fs";
import { strict as assert } from "node:assert";
import vm from "node:vm";

const source = readFileSync(process.argv[2], "utf8");

// Runs the script with a transport whose answers the test controls; returns the host.
function loadHost({ onInvoke, watch }) {
  const window = {};
  const transport = {
    nativeDialogs: false,
    invoke: (cmd, args) => onInvoke(cmd, args),
    start: (deliver) => {
      window.deliverForTest = deliver;
      return watch ?? null;
    },
  };
  vm.runInNewContext(source, { window, transport, console });
  return window;
}

const cases = [
  { name: "webview transport (no watch)", watch: undefined },
  { name: "event-stream transport (watch)", watch: () => Promise.resolve() },
];

for (const { name, watch } of cases) {
  const seen = [];
  let ids = 0;
  let unlistened = 0;
  const window = loadHost({
    watch,
    onInvoke: async (cmd) => {
      if (cmd === "plugin:event|listen") {
        // The native side has the listener now; its first event overtakes the answer.
        window.deliverForTest("gateway-progress", { step: "runtime" });
        return { ok: true, value: ++ids };
      }
      if (cmd === "plugin:event|unlisten") {
        unlistened++;
        return { ok: true, value: null };
      }
      return { ok: false, error: `unknown ${cmd}` };
    },
  });
  const host = window.__KESTRUN_HOST__;
  const stop = await host.listen("gateway-progress", (e) => seen.push(e.payload.step));
  window.deliverForTest("gateway-progress", { step: "package" });
  assert.deepEqual(seen, ["runtime", "package"], `${name}: both events reach the handler once`);
  stop();
  await new Promise((done) => setImmediate(done));
  window.deliverForTest("gateway-progress", { step: "after" });
  assert.deepEqual(seen, ["runtime", "package"], `${name}: nothing after the listener stopped`);
  assert.equal(unlistened, 1, `${name}: one unlisten`);
}

// A refused listen leaves no handler behind.
{
  const seen = [];
  const window = loadHost({ onInvoke: async () => ({ ok: false, error: "refused" }) });
  await assert.rejects(window.__KESTRUN_HOST__.listen("x", () => seen.push(1)), /refused/);
  window.deliverForTest("x", null);
  assert.deepEqual(seen, []);
}
console.log("host script: ok");
