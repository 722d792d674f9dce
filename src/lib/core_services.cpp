#include "core_services.h"

#include <mutex>

#include "ffmpeg_locate.h"

namespace kavelt {
namespace {

cred::CredentialBackend& platform_credentials() {
  static std::once_flag once;
  static std::unique_ptr<cred::CredentialBackend> backend;
  std::call_once(once, [] { backend = cred::make_secret_service_backend(); });
  return *backend;
}

// In the application's data folder, beside the web profile it stands in for.
UserDataStore& platform_user_data() {
  static UserDataStore store(localpush::app_local_data_dir());
  return store;
}

}  // namespace

CoreServices& core_services() {
  static CoreServices services{&platform_credentials, &http::shared_http_client, &platform_user_data};
  return services;
}

}  // namespace kavelt
