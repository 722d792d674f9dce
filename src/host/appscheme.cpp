/*
 * Gives the app's pages an origin of their own and answers what they request from it. The scheme
 * is first described to the web engine, and the URL helpers then build and test addresses on it. A
 * request has its origin tested, its path looked up in the asset table, and the bytes and content
 * type found there sent back.
 */
#include "appscheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "assets.h"

namespace AppScheme {

void registerScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
                  | QWebEngineUrlScheme::FetchApiAllowed
#endif
  );
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl origin() {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  return url;
}

bool isAppOrigin(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

QUrl resolve(const QString& url) {
  QUrl base = origin();
  base.setPath("/");
  return base.resolved(QUrl(url));
}

}  // namespace AppScheme

AppSchemeHandler::AppSchemeHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!AppScheme::isAppOrigin(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The asset table decodes and resolves the path itself, query included.
  const QByteArray path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  kavelt::config::ServedAsset asset =
      kavelt::config::asset_serve(std::string_view(path.constData(), size_t(path.size())));
  // The reply is read after this function returns, so the buffer belongs to the job and holds its
  // own copy of the body.
  auto* body = new QBuffer(job);
  body->setData(QByteArray(asset.body.data(), qsizetype(asset.body.size())));
  job->reply(QByteArray::fromStdString(asset.content_type), body);
}
