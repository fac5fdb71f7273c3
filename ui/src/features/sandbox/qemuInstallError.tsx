// A failed QEMU installation from the system packages, in the user's language. The native
// side ends each such failure with the command that installs QEMU by hand; apt's own reason
// and the command are set into the translated sentence as they are, each isolated. A file
// the installation refused for want of a configured digest (the check named it) is said
// with the setting that gives the digest and the README's section on it.
import type { ReactNode } from "react";
import { fillIsolated, Isolated, type Translations } from "../../i18n";
import type { MissingDigest } from "./sandboxCommands";

const BY_HAND = /^([\s\S]*?)\.?\s*Install QEMU by hand: (.+)$/;
const APT_MISSING = "apt-get is not available on this system";
const APT_FAILED_PREFIX = "apt-get install failed: ";

export function qemuInstallErrorText(t: Translations, error: string, missingDigest?: MissingDigest | null): ReactNode {
  const match = BY_HAND.exec(error.trim());
  if (!match && missingDigest) {
    const code = (text: string) => <code className="select-all">{text}</code>;
    return fillIsolated(t.botStatus.qemuDigestMissing, { file: code(missingDigest.file), setting: code(missingDigest.setting) });
  }
  if (!match) return <Isolated>{error}</Isolated>;
  const [, said, command] = match;
  const code = <code className="select-all">{command}</code>;
  if (said === APT_MISSING) return fillIsolated(t.botStatus.qemuAptMissing, { command: code });
  const reason = said.startsWith(APT_FAILED_PREFIX) ? said.slice(APT_FAILED_PREFIX.length) : said;
  return fillIsolated(t.botStatus.qemuAptFailed, { reason, command: code });
}
