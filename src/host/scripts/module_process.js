(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  host.process = {
    exit: (code) => host.invoke("plugin:process|exit", { code: code || 0 }),
    relaunch: () => host.invoke("plugin:process|restart"),
  };
})();
