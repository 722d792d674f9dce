// The page side of the stand-in bridge: the source of a script that a test
// browser runs before any page script, defining the global the desktop host
// injects. It forwards every command to /__bridge/invoke and delivers app
// events from /__bridge/events. Pages outside /app/ get no bridge, like
// pages of a foreign origin on the desktop.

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
  const ipc = {
    onevent: null,
    windowLabel: label,
    invoke(cmd, args) {
      return post('/__bridge/invoke', {
        method: 'POST',
        headers,
        body: JSON.stringify({ cmd, args: args ?? {} }),
      })
        .then((r) => r.json())
        .then((a) => (a.ok ? a.value : Promise.reject(a.error)));
    },
  };
  Object.defineProperty(window, '__KAVELT_IPC__', {
    value: ipc,
    enumerable: false,
    configurable: false,
    writable: false,
  });
  const q = new URLSearchParams({ session, page, label });
  const events = new WebSocket(location.origin.replace(/^http/, 'ws') + '/__bridge/events?' + q);
  events.onmessage = (m) => {
    if (typeof ipc.onevent === 'function') ipc.onevent(JSON.parse(m.data));
  };
  const csp = [];
  Object.defineProperty(window, '__KAVELT_E2E_CSP__', { value: csp });
  document.addEventListener('securitypolicyviolation', (e) =>
    csp.push({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile }),
  );
}
