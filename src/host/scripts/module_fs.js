(function () {
  const host = window.__KESTRUN_HOST__;
  if (!host) return;
  host.fs = {
    exists: (path) => host.invoke("plugin:fs|exists", { path }),
    mkdir: (path, options) => host.invoke("plugin:fs|mkdir", { path, recursive: !!(options && options.recursive) }),
    readTextFile: (path) => host.invoke("plugin:fs|read_text_file", { path }),
    writeTextFile: (path, contents) => host.invoke("plugin:fs|write_text_file", { path, contents }),
  };
})();
