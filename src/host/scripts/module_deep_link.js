(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  host.deepLink = { getCurrent: () => host.invoke("plugin:deep-link|get_current") };
})();
