// A page of the app: it carries the bridge of its window, stays on the app
// origin and is reloaded when its renderer dies.
#pragma once

#include <QWebEnginePage>

class BridgeTransport;
class CommandRouter;
class QWebChannel;

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, const QString& label, CommandRouter* router, QObject* parent = nullptr);

  BridgeTransport* transport() const { return m_transport; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                const QString& sourceID) override;

 private slots:
  void handleFeaturePermissionRequested(const QUrl& securityOrigin, Feature feature);
  void handleRenderProcessTerminated(RenderProcessTerminationStatus status, int exitCode);

 private:
  void askBeforeSharingTheScreen(const QUrl& securityOrigin, Feature feature);

  QWebChannel* m_channel;
  BridgeTransport* m_transport;
};
