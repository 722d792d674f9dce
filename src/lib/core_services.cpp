#include "core_services.h"

#include <mutex>

namespace kavelt {
namespace {

cred::CredentialBackend& platform_credentials() {
  static std::once_flag once;
  static std::unique_ptr<cred::CredentialBackend> backend;
  std::call_once(once, [] { backend = cred::make_secret_service_backend(); });
  return *backend;
}

}  // namespace

CoreServices& core_services() {
  static CoreServices services{&platform_credentials, &http::shared_http_client};
  return services;
}

}  // namespace kavelt
