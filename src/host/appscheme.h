// The application scheme: the page's origin is kavelt://app, served from the
// packaged files.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace AppScheme {
inline constexpr char kScheme[] = "kavelt";
inline constexpr char kHost[] = "app";

// Must run before the application object exists.
void registerScheme();
QUrl origin();
bool isAppOrigin(const QUrl& url);
// Resolves a page-relative URL ("index.html?view=widget") against the app
// origin; absolute URLs stay as they are.
QUrl resolve(const QString& url);
}  // namespace AppScheme

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit AppSchemeHandler(QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};
