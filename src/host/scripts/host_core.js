// The host's script interface, run before the page's own scripts. Preceded by the
// transport part, which defines `transport` ({invoke, start, nativeDialogs}).
const listeners = new Map();
const deliver = (event, payload) => {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const handler of [...handlers.values()]) {
    try {
      handler({ event, payload });
    } catch (error) {
      console.error(error);
    }
  }
};
Object.defineProperty(window, "__KESTRUN_IPC__", {
  value: Object.freeze({ deliver }),
  enumerable: false,
  configurable: false,
  writable: false,
});
const watch = transport.start(deliver);
const invoke = (cmd, args) =>
  Promise.resolve()
    .then(() => transport.invoke(String(cmd), args === undefined || args === null ? {} : args))
    .then((answer) => {
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : String(answer && answer.error);
    });
// The handler is in place before the native listener is: an event sent between the
// native registration and its answer reaching the page is delivered, not dropped.
const listen = async (event, handler) => {
  if (!listeners.has(event)) listeners.set(event, new Map());
  const pending = Symbol(event);
  listeners.get(event).set(pending, handler);
  const watching = watch ? watch(event) : undefined;
  let id;
  try {
    id = await invoke("plugin:event|listen", { event });
  } finally {
    listeners.get(event).delete(pending);
  }
  listeners.get(event).set(id, handler);
  await watching;
  return () => {
    const handlers = listeners.get(event);
    if (handlers && handlers.delete(id)) invoke("plugin:event|unlisten", { event, id }).catch(() => {});
  };
};
const host = { invoke, listen };
Object.defineProperty(host, "nativeDialogs", { value: !!transport.nativeDialogs });
Object.defineProperty(window, "__KESTRUN_HOST__", {
  value: host,
  enumerable: false,
  configurable: false,
  writable: false,
});
