// The page side of the stand-in bridge: the source of a script that a test
// browser runs before any page script, defining the global the desktop host
// injects. It sends every command over the page's socket at /__bridge/events
// (to /__bridge/invoke once that socket is gone) and delivers app events from
// it. Pages outside /app/ get no bridge, like pages of a foreign origin on the
// desktop.

export function bridgeScript({ session, label = null }) {
  return `(${install.toString()})(${JSON.stringify(session)}, ${JSON.stringify(label)});`;
}

function install(session, fixedLabel) {
  if (!location.pathname.startsWith('/app/')) return;
  const view = new URLSearchParams(location.search).get('view');
  const label = fixedLabel || (view === 'widget' || view === 'radar' ? view : 'main');
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const post = window.fetch.bind(window);
  const headers = {
    'Content-Type': 'application/json',
    'X-Kavelt-Bridge-Session': session,
    'X-Kavelt-Page': page,
    'X-Kavelt-Window': label,
  };
  // Commands travel over the page's event socket, one message each like the
  // desktop's channel, rather than as an HTTP request each: a burst of app
  // events would otherwise cost the page a request apiece. Before the socket
  // is open they wait; once it is closed they go over HTTP.
  const q = new URLSearchParams({ session, page, label });
  const events = new WebSocket(location.origin.replace(/^http/, 'ws') + '/__bridge/events?' + q);
  const pending = new Map();
  const waiting = [];
  let nextCall = 1;
  const settle = (a, resolve, reject) => (a.ok ? resolve(a.value) : reject(a.error));
  const overHttp = (cmd, args) =>
    post('/__bridge/invoke', { method: 'POST', headers, body: JSON.stringify({ cmd, args }) })
      .then((r) => r.json())
      .then((a) => new Promise((resolve, reject) => settle(a, resolve, reject)));
  const ipc = {
    onevent: null,
    windowLabel: label,
    invoke(cmd, args) {
      if (events.readyState > WebSocket.OPEN) return overHttp(cmd, args ?? {});
      return new Promise((resolve, reject) => {
        const msg = { call: nextCall++, cmd, args: args ?? {} };
        pending.set(msg.call, { resolve, reject });
        if (events.readyState === WebSocket.OPEN) events.send(JSON.stringify(msg));
        else waiting.push(msg);
      });
    },
  };
  Object.defineProperty(window, '__KAVELT_IPC__', {
    value: ipc,
    enumerable: false,
    configurable: false,
    writable: false,
  });
  events.onopen = () => {
    for (const msg of waiting.splice(0)) events.send(JSON.stringify(msg));
  };
  events.onclose = () => {
    // never sent: they still go, the other way; sent: their answers are lost
    for (const msg of waiting.splice(0)) {
      const p = pending.get(msg.call);
      pending.delete(msg.call);
      overHttp(msg.cmd, msg.args).then(p.resolve, p.reject);
    }
    for (const { reject } of pending.values()) reject('bridge closed');
    pending.clear();
  };
  events.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (typeof msg.call === 'number') {
      const p = pending.get(msg.call);
      pending.delete(msg.call);
      if (p) settle(msg, p.resolve, p.reject);
    } else if (typeof ipc.onevent === 'function') ipc.onevent(msg);
  };
  const csp = [];
  Object.defineProperty(window, '__KAVELT_E2E_CSP__', { value: csp });
  document.addEventListener('securitypolicyviolation', (e) =>
    csp.push({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile }),
  );
}
