// Masks secrets in text that leaves the process's control: console lines the
// shell forwards, child-process error output shown to the user, log lines.
#pragma once

#include <string>
#include <string_view>

namespace kavelt {

// Replaces with "***":
// - the value of a query, form or `name=value` pair whose name speaks of a
//   secret (token, key, password, secret, signature, auth, session, credential);
// - the value of a JSON member with such a name;
// - the password of a URL's user information;
// - everything after the application segment of an RTMP URL's path (the
//   stream key);
// - the credentials after "Bearer ".
// Everything else stays byte for byte.
std::string redact_secrets(std::string_view text);

}  // namespace kavelt
