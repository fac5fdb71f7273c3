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
