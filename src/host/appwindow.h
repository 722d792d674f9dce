// One top-level app window: a web view without parent, deleted on close,
// known by its label. Its native title is fixed at creation; the page's
// document title never reaches it.
#pragma once

#include <QWebEngineView>

#include "windowoptions.h"

class AppPage;
class CommandRouter;

class AppWindow : public QWebEngineView {
  Q_OBJECT
 public:
  AppWindow(const WindowOptions& options, const QUrl& url, QWebEngineProfile* profile, CommandRouter* router);

  const QString& label() const { return m_label; }
  AppPage* appPage() const { return m_page; }

  void setAlwaysOnTop(bool onTop);
  void bringToFront();
  bool startDragging();
  void toggleMaximize();

 signals:
  void closeRequested(const QString& label);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString m_label;
  AppPage* m_page;
};
