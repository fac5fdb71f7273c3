// Transport of the desktop window: calls go to the web view's script-message handler
// with the per-launch key; events arrive through __KESTRUN_IPC__.deliver.
const transport = {
  nativeDialogs: true,
  invoke(cmd, args) {
    const message = JSON.stringify({ key: "__KESTRUN_INVOKE_KEY__", cmd, args });
    return window.webkit.messageHandlers.kestrun.postMessage(message).then((text) => JSON.parse(text));
  },
  start() {
    return null;
  },
};
