import { useEffect, useRef, useState } from "react";
import { MoreVertical, Plus } from "lucide-react";
import { useAppStore } from "../../store/appStore";
import { accountStatus, channelIcon, type AccountView, type ChannelView } from "./channelView";

export interface ChannelCardProps {
  channel: ChannelView;
  onLogin: (accountId?: string) => void;
  // Asks the user; the host's box answers asynchronously.
  confirm?: (message: string) => boolean | Promise<boolean>;
}

// One channel with its accounts: status, the Enable/Disable toggle and a menu per account.
export function ChannelCard({ channel, onLogin, confirm = (m) => window.confirm(m) }: ChannelCardProps) {
  const toggleChannel = useAppStore((s) => s.toggleChannel);
  const logoutChannel = useAppStore((s) => s.logoutChannel);
  const removeChannel = useAppStore((s) => s.removeChannel);
  const [menu, setMenu] = useState<string | null>(null);
  const cardRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (menu === null) return;
    const close = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !cardRef.current?.querySelector("[role=menu]")?.contains(e.target)) setMenu(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menu]);

  const quiet = (what: string, p: Promise<void>) => p.catch((e) => console.error(what, e));
  const remove = async (a: AccountView) => {
    setMenu(null);
    if (await confirm(`Are you sure you want to remove ${a.name ?? a.id}?`)) {
      await quiet("Failed to remove channel:", removeChannel(channel.channel, a.id));
    }
  };

  const n = channel.accounts.length;
  return (
    <div ref={cardRef} className="rounded-lg border border-border p-4" data-testid={`channel-card-${channel.channel}`}>
      <div className="flex items-center gap-2">
        <span className="text-xl">{channelIcon(channel.channel)}</span>
        <span className="font-medium">{channel.label}</span>
        <span className="text-sm text-text-secondary">
          {n} account{n === 1 ? "" : "s"}
        </span>
        <button type="button" title="Add account" aria-label="Add account" className="ms-auto" onClick={() => onLogin()}>
          <Plus size={16} />
        </button>
      </div>
      {n === 0 && <p className="mt-2 text-sm text-text-secondary">No accounts configured</p>}
      {channel.accounts.map((a) => (
        <AccountRow
          key={a.id}
          account={a}
          menuOpen={menu === a.id}
          onMenu={() => setMenu(menu === a.id ? null : a.id)}
          onToggle={() => void quiet("Failed to toggle channel:", toggleChannel(channel.channel, a.id, !a.enabled))}
          onLogout={() => {
            setMenu(null);
            void quiet("Failed to logout:", logoutChannel(channel.channel, a.id));
          }}
          onLogin={() => {
            setMenu(null);
            onLogin(a.id);
          }}
          onRemove={() => void remove(a)}
        />
      ))}
    </div>
  );
}

interface AccountRowProps {
  account: AccountView;
  menuOpen: boolean;
  onMenu: () => void;
  onToggle: () => void;
  onLogout: () => void;
  onLogin: () => void;
  onRemove: () => void;
}

// One account: its status, Enable/Disable, and its menu (Logout or Login, Remove).
function AccountRow({ account: a, menuOpen, onMenu, onToggle, onLogout, onLogin, onRemove }: AccountRowProps) {
  const status = accountStatus(a);
  return (
    <div className="relative mt-2 flex items-center gap-2" data-testid={`account-${a.id}`}>
      <span aria-hidden>{status.icon}</span>
      <span className="font-medium">{a.name ?? a.id}</span>
      <span className="text-sm text-text-secondary">{status.text}</span>
      <button
        type="button"
        title={a.enabled ? "Disable" : "Enable"}
        className={`ms-auto rounded px-2 text-sm ${a.enabled ? "text-green-600" : ""}`}
        onClick={onToggle}
      >
        {a.enabled ? "Disable" : "Enable"}
      </button>
      <button type="button" aria-label="Account menu" aria-expanded={menuOpen} onClick={onMenu}>
        <MoreVertical size={16} />
      </button>
      {menuOpen && (
        <div role="menu" className="absolute end-0 top-6 z-10 rounded border border-border bg-background p-1 text-sm">
          {a.linked ? (
            <button type="button" role="menuitem" className="block w-full px-2 text-start" onClick={onLogout}>
              Logout
            </button>
          ) : (
            <button type="button" role="menuitem" className="block w-full px-2 text-start" onClick={onLogin}>
              Login
            </button>
          )}
          <button type="button" role="menuitem" className="block w-full px-2 text-start text-red-600" onClick={onRemove}>
            Remove
          </button>
        </div>
      )}
    </div>
  );
}
