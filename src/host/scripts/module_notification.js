(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  host.notification = { notify: (options) => host.invoke("plugin:notification|notify", { options }) };
})();
