// The one persistent web profile of the application: local storage survives
// restarts, the app scheme is served on it, and every page gets the fetch
// shim while the engine refuses fetch() of custom schemes.
#pragma once

#include <QWebEngineProfile>

class AppSchemeHandler;

class AppProfile : public QWebEngineProfile {
  Q_OBJECT
 public:
  explicit AppProfile(const QString& storageName, QObject* parent = nullptr);

 private:
  AppSchemeHandler* m_schemeHandler;
};
