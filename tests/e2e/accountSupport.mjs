// Shared by the account tests: a free port for the panel's transport and a private keyring
// for the panel.
import { createServer } from "node:net";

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
