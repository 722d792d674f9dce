#include "appprofile.h"

#include <QFile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "appscheme.h"

AppProfile::AppProfile(const QString& storageName, QObject* parent)
    : QWebEngineProfile(storageName, parent), m_schemeHandler(new AppSchemeHandler(this)) {
  installUrlSchemeHandler(AppScheme::kScheme, m_schemeHandler);
  // Servers answer in the interface's language, not the system's.
  setHttpAcceptLanguage(QStringLiteral("zh-CN,zh"));
  // The studio captures screens and windows; the engine keeps that off
  // unless asked. Whether a page may is still decided per origin (AppPage).
  settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  // The page copies text for the user (articles, activation codes); the
  // engine refuses clipboard writes unless asked. Reading stays refused.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);

#if QT_VERSION < QT_VERSION_CHECK(6, 6, 0)
  QFile shim(":/kavelt/host/fetch-shim.js");
  shim.open(QIODevice::ReadOnly);
  QWebEngineScript script;
  script.setName("kavelt-fetch-shim");
  script.setSourceCode(QString::fromUtf8(shim.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts()->insert(script);
#endif
}
