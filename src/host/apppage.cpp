#include "apppage.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineNavigationRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "appscheme.h"
#include "bridgetransport.h"
#include "redact.h"

namespace {

QString readResource(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return QString::fromUtf8(file.readAll());
}

QString jsString(const QString& text) {
  // A JSON array of one string, minus the brackets, is a safe JS literal.
  const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QWebEngineScript bridgeScript(const QString& label) {
  QWebEngineScript script;
  script.setName("kavelt-bridge");
  script.setSourceCode("(function (windowLabel, appOrigin) {\n'use strict';\n" +
                       readResource(":/qtwebchannel/qwebchannel.js") + "\n" +
                       readResource(":/kavelt/host/bridge.js") + "\n" +
                       readResource(":/kavelt/host/opener-links.js") + "\n})(" + jsString(label) + ", " +
                       jsString(AppScheme::origin().toString()) + ");\n");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

bool isCaptureFeature(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return true;
    default:
      return false;
  }
}

bool isDesktopFeature(QWebEnginePage::Feature feature) {
  return feature == QWebEnginePage::DesktopVideoCapture ||
         feature == QWebEnginePage::DesktopAudioVideoCapture;
}

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, const QString& label, CommandRouter* router, QObject* parent)
    : QWebEnginePage(profile, parent),
      m_channel(new QWebChannel(this)),
      m_transport(new BridgeTransport(label, this, router)) {
  m_channel->registerObject("kaveltIpc", m_transport);
  setWebChannel(m_channel, QWebEngineScript::MainWorld);
  scripts().insert(bridgeScript(label));

  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          &AppPage::handleFeaturePermissionRequested);
  connect(this, &QWebEnginePage::renderProcessTerminated, this, &AppPage::handleRenderProcessTerminated);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  // App windows never leave the app origin; frames are left to the policy.
  return !isMainFrame || AppScheme::isAppOrigin(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // window.open and target=_blank open nothing: windows come from the
  // window-creation command. Refusing outright or dropping the new page
  // before its first load has settled can leave the opener's renderer
  // waiting on it, so hand the engine a page that accepts no navigation and
  // goes away once that load is over.
  auto* sink = new QWebEnginePage(profile(), this);
  connect(sink, &QWebEnginePage::navigationRequested, sink,
          [](QWebEngineNavigationRequest& request) { request.reject(); });
  connect(sink, &QWebEnginePage::loadFinished, sink, &QObject::deleteLater);
  return sink;
}

void AppPage::handleFeaturePermissionRequested(const QUrl& securityOrigin, Feature feature) {
  const bool grant = isCaptureFeature(feature) && AppScheme::isAppOrigin(securityOrigin);
  if (grant && isDesktopFeature(feature)) {
    askBeforeSharingTheScreen(securityOrigin, feature);
    return;
  }
  setFeaturePermission(securityOrigin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

// This engine offers no chooser of its own: a granted desktop capture takes
// the whole screen, other applications' windows included. The user says so
// first; a refusal reaches the page as the picker's cancellation.
void AppPage::askBeforeSharingTheScreen(const QUrl& securityOrigin, Feature feature) {
  QWidget* view = QWebEngineView::forPage(this);
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("共享整个屏幕"),
                              QStringLiteral("将共享整个屏幕的画面，屏幕上其他应用的窗口也会被采集并推流。\n"
                                             "当前桌面不提供窗口选择器，无法只共享单个窗口。"),
                              QMessageBox::NoButton, view ? view->window() : nullptr);
  QPushButton* share = box->addButton(QStringLiteral("共享整个屏幕(&S)"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<AppPage> page(this);
  connect(box, &QMessageBox::finished, box, [page, box, share, securityOrigin, feature] {
    if (!page) return;
    const bool shared = box->clickedButton() == share;
    page->setFeaturePermission(securityOrigin, feature,
                               shared ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
  box->open();
}

void AppPage::handleRenderProcessTerminated(RenderProcessTerminationStatus status, int) {
  if (status == NormalTerminationStatus) return;
  // Reloading from inside the termination signal races the engine's own
  // clean-up; do it on the next turn of the event loop.
  QTimer::singleShot(0, this, [this] { triggerAction(QWebEnginePage::Reload); });
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int lineNumber, const QString& sourceID) {
  // The engine's own output of the line, with what it must not show masked:
  // a failed WebSocket or fetch names its URL, access token included.
  const auto redact = [](const QString& text) {
    return QString::fromStdString(kavelt::redact_secrets(text.toStdString()));
  };
  QWebEnginePage::javaScriptConsoleMessage(level, redact(message), lineNumber, redact(sourceID));
}
