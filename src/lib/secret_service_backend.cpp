// Credentials in the desktop session's Secret Service: one item per target
// name in the default collection, so secrets never reach a plain file.
#include <libsecret/secret.h>

#include "credential_store.h"

namespace kavelt::cred {
namespace {

// GLib hands errors to the caller, who must free them with g_error_free rather than delete.
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
// SecretValue is reference counted, so this drops one reference; the memory goes when the last one
// is dropped.
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Static because callers receive a pointer to it. With SECRET_SCHEMA_NONE the schema name takes
// part in matching, so changing the name would hide the items already stored. The entry with a
// null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.kaveltro.mirovane-app.cn.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A session without a reachable or unlocked Secret Service is what the
// Windows store reports as a missing logon session.
uint32_t code_for(const GError* error) {
  // Reached when a call reports no success but leaves no GError either.
  if (!error) return kErrorInternal;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)) {
    return kErrorNoSuchLogonSession;
  }
  // Other Secret Service errors, such as a protocol error, fall through to the internal code.
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return kErrorNotFound;
  return kErrorInternal;
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  // Looks up by target alone. libsecret returns null both on failure and when nothing matches, so
  // the error has to be tested first to tell the two apart.
  uint32_t read(const std::string& target_name, SecretBytes& blob) override {
    GError* raw = nullptr;
    ValuePtr value(
        secret_password_lookup_binary_sync(schema(), nullptr, &raw, "target", target_name.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) return code_for(error.get());
    if (!value) return kErrorNotFound;
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    // Must come before the wipe: data points into the memory that value owns.
    blob = SecretBytes(reinterpret_cast<const uint8_t*>(data), size);
    // The value's own copy is ours alone here; clear it before it is freed.
    wipe_memory(const_cast<gchar*>(data), size);
    return kSuccess;
  }

  // Requires c.blob to be non-null. The label is only what a keyring viewer shows; later lookups
  // go by the attributes.
  uint32_t write(const GenericCredential& c) override {
    const SecretBytes& blob = *c.blob;
    // The explicit length lets the secret contain zero bytes. libsecret copies the buffer, so
    // wiping the value below leaves the caller's blob intact.
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                                    static_cast<gssize>(blob.size()), "application/octet-stream"));
    GError* raw = nullptr;
    const std::string label = c.target_name + " (" + c.comment + ")";
    gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw, "target",
        c.target_name.c_str(), "user", c.user_name.c_str(), nullptr);
    ErrorPtr error(raw);
    // Wiped before the outcome is examined, so the copy is cleared on the error return as well.
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    wipe_memory(const_cast<gchar*>(data), size);
    if (error) return code_for(error.get());
    return stored ? kSuccess : kErrorInternal;
  }

  // A false result without an error means no item matched, which is reported as not found rather
  // than as a failure.
  uint32_t remove(const std::string& target_name) override {
    GError* raw = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw, "target", target_name.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return code_for(error.get());
    return removed ? kSuccess : kErrorNotFound;
  }
};

}  // namespace

std::unique_ptr<CredentialBackend> make_secret_service_backend() {
  return std::make_unique<SecretServiceBackend>();
}

}  // namespace kavelt::cred
