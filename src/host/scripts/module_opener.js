(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  host.opener = { openUrl: (url) => host.invoke("plugin:opener|open_url", { url: String(url) }) };
  // Links that open a new window go to the system's handler instead.
  document.addEventListener(
    "click",
    (event) => {
      const link = event.target instanceof Element ? event.target.closest("a") : null;
      if (!link || link.target !== "_blank") return;
      const href = link.href || "";
      if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
      event.preventDefault();
      host.opener.openUrl(href).catch((error) => console.error(error));
    },
    true,
  );
})();
