// Keeps app windows at their designed scale: the configuration turns the zoom
// hot keys off, and the web engine otherwise zooms the page on Ctrl + wheel
// and on touchpad zoom gestures.
#pragma once

#include <QObject>

class QWebEngineView;

class ZoomGuard : public QObject {
  Q_OBJECT
 public:
  // Watches the view's render widget, which the engine may replace, for as
  // long as the view lives.
  explicit ZoomGuard(QWebEngineView* view);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchRenderWidget();

  QWebEngineView* m_view;
  QObject* m_watched = nullptr;
};
