/*
 * Swallows Ctrl + wheel and touchpad zoom gestures before the web view or its focus proxy handles
 * them. The filter sits on both objects, and child events on the view trigger a new look at the
 * proxy, so that the filter moves along when the proxy is replaced.
 */
#include "zoomguard.h"

#include <QNativeGestureEvent>
#include <QWebEngineView>
#include <QWheelEvent>

ZoomGuard::ZoomGuard(QWebEngineView* view) : QObject(view), m_view(view) {
  view->installEventFilter(this);
  watchRenderWidget();
}

void ZoomGuard::watchRenderWidget() {
  QObject* proxy = m_view->focusProxy();
  if (!proxy || proxy == m_watched) return;
  if (m_watched) m_watched->removeEventFilter(this);
  m_watched = proxy;
  proxy->installEventFilter(this);
  connect(proxy, &QObject::destroyed, this, [this, proxy] {
    // A newer proxy may be watched by now, so only a pointer to the dying one is cleared.
    if (m_watched == proxy) m_watched = nullptr;
  });
}

bool ZoomGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
    case QEvent::ChildPolished:
      if (watched == m_view) watchRenderWidget();
      break;
    case QEvent::Wheel:
      if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
      break;
    case QEvent::NativeGesture:
      if (static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture) return true;
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}
