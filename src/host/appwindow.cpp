/*
 * Turns a set of window options into a top-level web view and carries out the window actions asked
 * of it later. The constructor settles flags, size and position before it loads the URL and, if
 * wanted, shows the window. Closing emits the label, after which Qt deletes the object, so a
 * pointer to it must not be kept past that signal.
 */
#include "appwindow.h"

#include <QCloseEvent>
#include <QWindow>

#include "apppage.h"
#include "zoomguard.h"

// The page is built from m_label, so m_label must stay declared before m_page.
AppWindow::AppWindow(const WindowOptions& o, const QUrl& url, QWebEngineProfile* profile,
                     CommandRouter* router)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      m_label(QString::fromStdString(o.label)),
      m_page(new AppPage(profile, m_label, router, this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setPage(m_page);
  new ZoomGuard(this);

  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
  if (o.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  if (o.maximizable && o.resizable) flags |= Qt::WindowMaximizeButtonHint;
  if (o.closable) flags |= Qt::WindowCloseButtonHint;
  if (!o.decorations) flags |= Qt::FramelessWindowHint;
  if (o.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  // Tool windows are what window managers leave out of the taskbar.
  if (o.skipTaskbar) flags = (flags & ~Qt::Window) | Qt::Tool;
  setWindowFlags(flags);

  setWindowTitle(QString::fromStdString(o.title));
  resize(o.width, o.height);
  if (o.resizable) {
    setMinimumSize(o.minWidth, o.minHeight);
  } else {
    setFixedSize(o.width, o.height);
  }
  // One coordinate alone is ignored, and placement is then left to the system.
  if (o.x && o.y) move(*o.x, *o.y);
  if (!o.focus) setAttribute(Qt::WA_ShowWithoutActivating);

  load(url);
  if (o.visible) show();
}

void AppWindow::setAlwaysOnTop(bool onTop) {
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop) return;
  // Read before the flag changes, because the change itself hides the window.
  const bool wasVisible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  // Changing the flags re-creates the native window hidden.
  if (wasVisible) show();
}

void AppWindow::bringToFront() {
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

bool AppWindow::startDragging() {
  // Null until the native window exists; the drag is then reported as not started.
  QWindow* handle = windowHandle();
  return handle && handle->startSystemMove();
}

void AppWindow::toggleMaximize() {
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

void AppWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  emit closeRequested(m_label);
}
