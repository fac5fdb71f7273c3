import { useEffect, useState } from "react";
import { invokeCommand, isDesktopHost, listenEvent } from "../../modules/hostBridge/hostBridge";

interface LogLine {
  id: number;
  text: string;
}

const WATCHED_EVENTS = ["backend-log", "install-progress", "setup-progress"];

// A first page that proves the bridge: it calls test_invoke, asks the host for its
// version and shows every event the native side sends.
export function BridgeCheck() {
  const [answer, setAnswer] = useState<string>("…");
  const [version, setVersion] = useState<string>("");
  const [events, setEvents] = useState<LogLine[]>([]);
  const inHost = isDesktopHost();

  useEffect(() => {
    let stopped = false;
    const unlisteners: Array<() => void> = [];
    let next = 1;
    for (const name of WATCHED_EVENTS) {
      listenEvent(name, (e) => {
        const line = { id: next++, text: `${name}: ${JSON.stringify(e.payload)}` };
        setEvents((old) => [...old.slice(-49), line]);
      }).then((unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten)));
    }
    invokeCommand<string>("test_invoke")
      .then((value) => setAnswer(value ?? "(outside the host)"))
      .catch((error) => setAnswer(`error: ${error}`));
    invokeCommand<string>("plugin:app|version")
      .then((value) => {
        if (!value) return;
        setVersion(value);
        invokeCommand("plugin:window|set_title", { title: `Kestrun Drumvale Panel v${value}` }).catch(() => {});
      })
      .catch(() => {});
    return () => {
      stopped = true;
      unlisteners.forEach((u) => u());
    };
  }, []);

  const emitTest = () => {
    invokeCommand("append_debug_log", { message: "bridge check" }).catch(() => {});
  };

  return (
    <main className="bridge-check">
      <h1>Kestrun Drumvale Panel</h1>
      <p data-testid="host">{inHost ? "Running inside the host" : "Running outside the host"}</p>
      <p>
        test_invoke: <strong data-testid="invoke-answer">{answer}</strong>
      </p>
      {version && <p data-testid="version">Version {version}</p>}
      <button type="button" onClick={emitTest}>
        Write a log line
      </button>
      <h2>Events</h2>
      <ul data-testid="events">
        {events.map((line) => (
          <li key={line.id}>{line.text}</li>
        ))}
      </ul>
    </main>
  );
}
