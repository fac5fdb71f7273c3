// The page's way to outside hosts: the host's HTTP fetch (with the service's Origin),
// the page's own fetch as fallback.
import { apiLog } from "../logs";
import { lostAnswer } from "./resultUnknown";
import { appOrigin } from "./pageSettings";

export const HOST_FETCH_WAIT_MS = 6000;

export type FetchOptions = Omit<RequestInit, "headers"> & { headers?: Record<string, string> };
type HostFetch = (url: string, init: RequestInit) => Promise<Response>;

function hostFetch(): HostFetch | undefined {
  const host = window.__KESTRUN_HOST__ as { http?: { fetch?: HostFetch } } | undefined;
  return host?.http?.fetch?.bind(host.http);
}

// Races the host's fetch against a 6-second timer. The host's answer wins whatever its
// status. When the timer fires first, a GET goes again through the page's fetch (the host
// request is cancelled); any other method keeps waiting for the host, so it is never sent
// twice. A host fetch that fails falls back to the page's fetch for a GET only: any other
// method may have reached the service before the failure, so it fails with
// `ResultUnknownError` and is not sent again, unless the caller marks it `repeatable` (the
// sign-in's requests, which change nothing a second sending could double). The fallback gets
// the options as the caller gave them (no added Origin).
export function customFetch(url: string, options: FetchOptions = {}, { repeatable = false } = {}): Promise<Response> {
  const viaHost = hostFetch();
  if (!viaHost) return fetch(url, options);
  const method = (options.method ?? "GET").toUpperCase();
  const cancel = new AbortController();
  options.signal?.addEventListener("abort", () => cancel.abort());
  const init: RequestInit = { ...options, headers: { ...options.headers, Origin: appOrigin() }, signal: cancel.signal };
  return new Promise<Response>((resolve, reject) => {
    let fellBack = false;
    const fallBack = () => {
      fellBack = true;
      fetch(url, options).then(resolve, reject);
    };
    const timer = setTimeout(() => {
      if (method !== "GET") {
        apiLog.warn(`Host fetch still waiting after 6s; ${method} is not sent again`);
        return;
      }
      apiLog.warn("Host fetch timed out after 6s, falling back to browser fetch");
      fallBack();
      cancel.abort();
    }, HOST_FETCH_WAIT_MS);
    viaHost(url, init).then(
      (response) => {
        clearTimeout(timer);
        if (!fellBack) resolve(response);
      },
      (error) => {
        clearTimeout(timer);
        if (fellBack) return;
        if (method === "GET" || repeatable) fallBack();
        else {
          apiLog.warn(`Host fetch failed; ${method} is not sent again, its result is unknown`);
          reject(lostAnswer(method, error));
        }
      },
    );
  });
}
