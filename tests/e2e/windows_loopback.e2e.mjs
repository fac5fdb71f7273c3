// The Windows build of the panel under Wine, reached as the page reaches it: `--run
// --serve-ui` prints its address, the loopback transport keeps its contract (the key, the
// Host, a foreign page's Origin), and every listed command with keys answers the argument
// error its decoding gives, as on Linux.
// Usage: node windows_loopback.e2e.mjs <wine-run.sh> <kestrun-panel.exe> <command_list.json> <scratch root>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { test } from "node:test";
import { scratch, startPanel, withTimeout } from "./support.mjs";

const [wineRun, panel, commandList, scratchRoot] = process.argv.slice(2);

// A wrong value per kind and the reader's reason, for commands whose keys are all optional
// (the same samples as tests/shell/command_args.h).
const wrongOfKind = {
  text: [5, "invalid type: integer `5`, expected a string"],
  bool: ["true", 'invalid type: string "true", expected a boolean'],
  u16: [70000, "invalid value: integer `70000`, expected u16"],
  u32: [4294967296, "invalid value: integer `4294967296`, expected u32"],
  u64: [-1, "invalid value: integer `-1`, expected u64"],
};

// One request with the headers given as they are (Host included); {status, headers, body}.
function post(base, path, headers, body) {
  const url = new URL(path, base);
  return new Promise((resolve, reject) => {
    const req = request(
      { host: url.hostname, port: url.port, path: url.pathname, method: "POST", headers: { "Content-Type": "application/json", ...headers } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (piece) => (text += piece));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

test("the Windows panel under Wine serves the loopback transport and the command table", async () => {
  const env = scratch(scratchRoot);
  // Wine's first start in a prefix takes a while: the address may come late.
  const server = await startPanel(panel, env.env, { wrap: [wineRun], readyMs: 120000 });
  try {
    const invoke = (cmd, args = {}, headers = {}) =>
      post(server.base, "/__bridge/invoke", { "X-Kestrun-Key": server.key, "X-Kestrun-Command": cmd, ...headers },
        JSON.stringify({ cmd, args }));

    const answered = await invoke("test_invoke");
    assert.equal(answered.status, 200);
    assert.deepEqual(JSON.parse(answered.body), { ok: true, value: "Invoke is working!" });

    // The contract: no key, another key, another Host, a foreign page without the key.
    const refusals = [
      ["no key", { "X-Kestrun-Key": "" }],
      ["another key", { "X-Kestrun-Key": "0".repeat(64) }],
      ["another Host", { Host: `example.com:${new URL(server.base).port}` }],
      ["a foreign page", { "X-Kestrun-Key": "", Origin: "https://example.com" }],
    ];
    for (const [what, headers] of refusals) {
      const refused = await invoke("test_invoke", {}, headers);
      assert.equal(refused.status, 403, what);
      assert.equal(refused.headers["access-control-allow-origin"], undefined, what);
    }

    // Every command with keys refuses arguments its decoding cannot take, so no body runs.
    const differences = [];
    let called = 0;
    for (const command of JSON.parse(readFileSync(commandList, "utf8"))) {
      if (command.keys.length === 0) continue;
      const required = command.keys.find((k) => !k.optional);
      let args, error;
      if (required) {
        args = {};
        error = `invalid args \`${required.key}\` for command \`${command.name}\`: command ${command.name} missing required key ${required.key}`;
      } else {
        const first = command.keys[0];
        const [value, reason] = wrongOfKind[first.kind];
        args = { [first.key]: value };
        error = `invalid args \`${first.key}\` for command \`${command.name}\`: ${reason}`;
      }
      const reply = await invoke(command.name, args);
      called++;
      const answer = reply.status === 200 ? JSON.parse(reply.body) : { status: reply.status };
      if (JSON.stringify(answer) !== JSON.stringify({ ok: false, error }))
        differences.push(`${command.name}: ${JSON.stringify(answer)}, expected ${error}`);
    }
    assert.equal(called, 75);
    assert.deepEqual(differences, []);

    // The page closes the window: the panel ends with code 0.
    await invoke("plugin:window|destroy");
    const end = await withTimeout(server.exited, 60000, "panel exit");
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    server.kill();
    env.cleanup();
  }
});
