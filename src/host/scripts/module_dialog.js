(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  const text = (value) => (value === undefined ? "" : String(value));
  host.dialog = {
    message: (message) => host.invoke("plugin:dialog|message", { message: text(message) }),
    confirm: (message) => host.invoke("plugin:dialog|confirm", { message: text(message) }),
  };
  if (!host.nativeDialogs) return;
  // alert shows a native message box and returns at once; confirm answers a promise.
  window.alert = (message) => {
    host.dialog.message(message).catch(() => {});
  };
  window.confirm = (message) => host.dialog.confirm(message).then((answer) => answer === true);
})();
