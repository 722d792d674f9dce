/*
 * Downloads over HTTP with libcurl and streams the answer to a FetchHandler. curl_fetch sets up
 * one transfer and blocks in curl_easy_perform, during which libcurl calls on_write for data and
 * on_progress for cancellation. All of them share a Transfer on the stack of curl_fetch. The
 * handler gets the head before the first chunk and can refuse either. An HTTP error status counts
 * as a completed fetch and is returned.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "update/update_transport.h"

namespace kavelt::update {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Per-transfer state that the libcurl callbacks see.
struct Transfer {
  CURL* curl = nullptr;
  const FetchHandler* handler = nullptr;
  std::stop_token stop;
  bool head_sent = false;
  bool refused = false;
};

bool send_head(Transfer& t) {
  if (t.head_sent) return true;
  // Set before the handler runs, so the head is told at most once per transfer.
  t.head_sent = true;
  FetchHead head;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  // libcurl reports -1 for an unknown length; content_length is then left untouched.
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<uint64_t>(length);
  if (t.handler->on_head && !t.handler->on_head(head)) t.refused = true;
  return !t.refused;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!send_head(t)) return CURL_WRITEFUNC_ERROR;
  if (n && t.handler->on_chunk && !t.handler->on_chunk(std::string_view(data, n))) {
    t.refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A non-zero return makes libcurl abort, which is how a stop request ends a transfer that is
// receiving nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.stop.stop_requested() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<long> curl_fetch(const FetchRequest& req, const FetchHandler& handler, std::stop_token stop) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("update download: cannot start a transfer");
  Transfer t{curl.get(), &handler, stop};
  // Applied to redirects too, so an https-only request cannot be led to plain http.
  const char* protocols = req.https_only ? "https" : "http,https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kaveltro-cn-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would not call on_progress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  // Whole seconds, and at least one because zero would switch the stall check off: 2500 ms becomes
  // 2, 400 ms becomes 1.
  long stall_s = static_cast<long>(std::max<long long>(1, req.stall_timeout.count() / 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);

  CURLcode rc = curl_easy_perform(c);
  // Both kinds of abort also make rc an error, so they are tested first to give their own text.
  if (stop.stop_requested()) return fail("request cancelled");
  if (t.refused) return fail("request stopped by its handler");
  if (rc != CURLE_OK)
    return fail(std::string("error sending request for url (") + req.url + "): " + curl_easy_strerror(rc));
  // An empty body calls no write callback: the head still has to be told.
  if (!send_head(t)) return fail("request stopped by its handler");
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Transport curl_transport() { return curl_fetch; }

}  // namespace kavelt::update
