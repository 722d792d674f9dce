// Links meant for a new window open in the user's browser instead: a plain
// primary-button click nobody else handled, on a link that targets "_blank"
// (its own target, else the document's base target) or with Ctrl or Shift
// held. The opener's scope decides which addresses may leave the app.
// Runs inside the bridge's wrapper, after the global exists.
(function () {
  const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((el) => el instanceof HTMLAnchorElement && el.hasAttribute('href'));
    if (!link) return;
    const base = document.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!OPENABLE.has(url.protocol)) return;
    e.preventDefault();
    window.__KAVELT_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
