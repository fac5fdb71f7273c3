(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  // A fetch through the host: the request is made natively and its body streamed back.
  const decode = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  host.http = {
    async fetch(url, init) {
      init = init || {};
      const headers = [];
      new Headers(init.headers || {}).forEach((value, name) => headers.push([name, value]));
      const body = init.body === undefined || init.body === null ? null : String(init.body);
      const rid = await host.invoke("plugin:http|fetch", { url: String(url), method: init.method || "GET", headers, body });
      if (init.signal) init.signal.addEventListener("abort", () => host.invoke("plugin:http|fetch_cancel", { rid }).catch(() => {}));
      const head = await host.invoke("plugin:http|fetch_send", { rid });
      const stream = new ReadableStream({
        async pull(controller) {
          const part = await host.invoke("plugin:http|fetch_read_body", { rid });
          if (part.data) controller.enqueue(decode(part.data));
          if (part.done) controller.close();
        },
        cancel() {
          return host.invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
        },
      });
      const nullBody = [101, 204, 205, 304].includes(head.status);
      return new Response(nullBody ? null : stream, { status: head.status, statusText: head.statusText, headers: head.headers });
    },
  };
})();
