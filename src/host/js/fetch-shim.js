// fetch() of the app scheme is refused by this web engine; XHR is not. Serve
// same-scheme fetches through XHR so that streaming WebAssembly compilation
// and plain fetches of packaged files work.
(function () {
  'use strict';
  const scheme = location.protocol;
  if (scheme !== 'kavelt:' || !window.fetch) return;
  const nativeFetch = window.fetch.bind(window);

  function targetOf(input) {
    const raw = input instanceof Request ? input.url : String(input);
    try {
      return new URL(raw, location.href);
    } catch {
      return null;
    }
  }

  window.fetch = function fetch(input, init) {
    const url = targetOf(input);
    if (!url || url.protocol !== scheme) return nativeFetch(input, init);
    const req = input instanceof Request ? input : null;
    const method = (init && init.method) || (req ? req.method : 'GET');
    const signal = (init && init.signal) || (req ? req.signal : undefined);
    const headers = new Headers((init && init.headers) || (req ? req.headers : undefined));
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, url.href);
      xhr.responseType = 'arraybuffer';
      headers.forEach((value, name) => xhr.setRequestHeader(name, value));
      xhr.onload = () => {
        const type = xhr.getResponseHeader('Content-Type');
        const status = xhr.status >= 200 && xhr.status <= 599 ? xhr.status : 200;
        const nullBody = status === 204 || status === 205 || status === 304;
        resolve(
          new Response(nullBody ? null : xhr.response, {
            status,
            statusText: xhr.statusText,
            headers: type ? { 'Content-Type': type } : {},
          }),
        );
      };
      xhr.onerror = () => reject(new TypeError('Failed to fetch'));
      xhr.onabort = () => reject(new DOMException('The user aborted a request.', 'AbortError'));
      if (signal) {
        if (signal.aborted) {
          reject(new DOMException('The user aborted a request.', 'AbortError'));
          return;
        }
        signal.addEventListener('abort', () => xhr.abort(), { once: true });
      }
      xhr.send(init && init.body !== undefined ? init.body : null);
    });
  };
})();
