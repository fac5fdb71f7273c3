// Shared by the account tests: the fake service started on a free port, a free port for the
// panel's transport, and a private keyring for the panel.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";

// Resolves with {url, record, kill} once the fake prints its address; its record goes to `dir`.
export function startFakeService(fakeDir, dir) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, FAKE_SVC_PORT: "0", FAKE_SVC_RECORD: join(dir, "service.jsonl") };
    const child = spawn(process.execPath, [join(fakeDir, "server.js")], { env, stdio: ["ignore", "pipe", "inherit"] });
    const timer = setTimeout(() => reject(new Error("fake service did not start")), 10000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ url: m[1], record: env.FAKE_SVC_RECORD, kill: () => child.kill("SIGTERM") });
    });
    child.on("error", reject);
  });
}

export const freePort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// The panel in a session bus of its own with a keyring unlocked by a test password; the
// keyring's files stay in the scratch home, so a restart finds the entry again.
export const inPrivateKeyring = [
  "dbus-run-session",
  "--",
  "sh",
  "-c",
  'printf %s e2e-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & exec "$@"',
  "sh",
];
