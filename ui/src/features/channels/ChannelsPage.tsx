import { useCallback, useEffect, useState } from "react";
import { RefreshCw } from "lucide-react";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { fillIsolated, useTranslations } from "../../i18n";
import { useAppStore } from "../../store/appStore";
import { AppDownloadWindow } from "./AppDownloadWindow";
import { ChannelCard } from "./ChannelCard";
import { ChannelLoginDialog } from "./ChannelLoginDialog";
import { CHANNEL_CATALOGUE, channelIcon, isActive, readChannel, type ChannelView } from "./channelView";

export const CHANNELS_REFRESH_MS = 10_000;

export interface LoginTarget {
  channel: string;
  accountId?: string;
}

// The store's channels and gateway status, at once and every 10 seconds while the tab is
// shown; answers the refresh for the button.
function useChannelsRefresh(): () => void {
  const refresh = () => {
    const { refreshChannels, refreshGatewayStatus } = useAppStore.getState();
    void refreshChannels();
    void refreshGatewayStatus();
  };
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, CHANNELS_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return refresh;
}

// Where the configuration file is, asked while `wanted` (the list cannot be read).
function useConfigPath(wanted: boolean): string | null {
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    if (!wanted) return;
    invokeCommand("get_config_path_info").then(
      (answer) => setPath(typeof answer === "string" && answer ? answer : null),
      () => setPath(null),
    );
  }, [wanted]);
  return path;
}

// The channels tab: connected channels with their active accounts, the channels to add, and
// a refresh every 10 seconds while the tab is shown.
export function ChannelsPage() {
  const t = useTranslations();
  const infos = useAppStore((s) => s.channels);
  const loading = useAppStore((s) => s.channelsLoading);
  const listError = useAppStore((s) => s.channelsError);
  const configPath = useConfigPath(listError !== null);
  const gatewayStatus = useAppStore((s) => s.gatewayStatus);
  const [appWindow, setAppWindow] = useState(false);
  const [target, setTarget] = useState<LoginTarget | null>(null);
  const refresh = useChannelsRefresh();

  const openLogin = setTarget;
  const closeLogin = useCallback(() => setTarget(null), []);
  const closeAppWindow = useCallback(() => setAppWindow(false), []);

  // Unreadable with nothing listed before: the catalogue stays on offer to add.
  const channels = listError !== null && infos.length === 0 ? CHANNEL_CATALOGUE.map((c) => ({ ...c, accounts: [] })) : infos.map(readChannel);
  const connected = channels.filter((c) => c.accounts.some(isActive)).map((c) => ({ ...c, accounts: c.accounts.filter(isActive) }));
  const available = channels.filter((c) => !c.accounts.some(isActive));
  const running = (gatewayStatus as { running?: unknown } | null)?.running === true;

  return (
    <div className="space-y-4 p-6" data-testid="channels-page">
      <header className="flex items-start justify-between">
        <div>
          <h2 className="text-lg font-semibold">{t.channels.title}</h2>
          <p className="text-sm text-text-secondary">{t.channels.subtitle}</p>
        </div>
        <button type="button" aria-label={t.common.refresh} disabled={loading} onClick={refresh} className="rounded p-2 disabled:opacity-50">
          <RefreshCw size={16} className={loading ? "animate-spin" : ""} />
        </button>
      </header>
      {!running && <div className="rounded border border-yellow-500 bg-yellow-500/10 p-3 text-sm">{t.channels.gatewayNotRunning}</div>}
      {connected.length > 0 && (
        <section>
          <h3 className="mb-2 font-semibold">{t.channels.connectedChannels}</h3>
          <div className="grid gap-3 md:grid-cols-2">
            {connected.map((c) => (
              <ChannelCard key={c.channel} channel={c} onLogin={(accountId) => openLogin({ channel: c.channel, accountId })} />
            ))}
          </div>
        </section>
      )}
      {available.length > 0 && (
        <AvailableChannels available={available} onAppWindow={() => setAppWindow(true)} onLogin={(channel) => openLogin({ channel })} />
      )}
      {listError !== null && (
        <div role="alert" className="rounded border border-red-500/50 bg-red-500/10 p-3 text-sm" data-testid="channels-config-error">
          <p className="font-medium">{t.channels.configUnreadable}</p>
          <p className="font-mono text-xs break-all">{listError}</p>
          {configPath && <p className="text-xs break-all text-text-secondary">{fillIsolated(t.channels.configFile, { path: configPath })}</p>}
        </div>
      )}
      {channels.length === 0 && !loading && listError === null && (
        <div className="py-8 text-center">
          <p className="font-medium">{t.channels.noChannels}</p>
          <p className="text-sm text-text-secondary">{t.channels.noChannelsDesc}</p>
        </div>
      )}
      {appWindow && <AppDownloadWindow onClose={closeAppWindow} />}
      {target && <ChannelLoginDialog channel={target.channel} accountId={target.accountId} onClose={closeLogin} />}
    </div>
  );
}

interface AvailableProps {
  available: ChannelView[];
  onAppWindow: () => void;
  onLogin: (channel: string) => void;
}

// The channels without an active account; the Kestrun app's opens its download window.
function AvailableChannels({ available, onAppWindow, onLogin }: AvailableProps) {
  const t = useTranslations();
  return (
    <section>
      <h3 className="mb-2 font-semibold">{t.channels.availableChannels}</h3>
      <div className="grid gap-3 md:grid-cols-2 lg:grid-cols-3">
        {available.map((c) => (
          <button
            key={c.channel}
            type="button"
            data-testid={`available-${c.channel}`}
            onClick={() => (c.channel === "kestrun" ? onAppWindow() : onLogin(c.channel))}
            className="flex items-center gap-2 rounded-lg border border-border p-3 text-start"
          >
            <span className="text-xl">{channelIcon(c.channel)}</span>
            <span>
              <span className="block font-medium">{c.label}</span>
              <span className="block text-sm text-text-secondary">
                {c.channel === "kestrun" ? (t.botStatus.downloadApp ?? "Download App") : t.channels.clickToAdd}
              </span>
            </span>
          </button>
        ))}
      </div>
    </section>
  );
}
