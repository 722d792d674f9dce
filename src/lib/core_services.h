// What the command handlers reach outside themselves: the credential store,
// the shared HTTP client and the durable copy of the user's own data. Tests put their own in place before any
// command runs; the application keeps the defaults.
#pragma once

#include <functional>

#include "credential_store.h"
#include "http_client.h"
#include "result.h"
#include "user_data.h"

namespace kavelt {

using ClientProvider = std::function<Result<const http::HttpClient*>()>;

struct CoreServices {
  std::function<cred::CredentialBackend&()> credentials;
  ClientProvider http_client;
  std::function<UserDataStore&()> user_data;
};

CoreServices& core_services();

}  // namespace kavelt
