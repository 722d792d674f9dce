#include "http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <stop_token>

#include "http_pool.h"
#include "proxy_env.h"
#include "url.h"

namespace kavelt::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl caps idle connections per pool, not per host; a cap of 8 keeps
// every host within 8.
constexpr long kIdleConnections = 8;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A value that could end the header line or smuggle another one is refused
// before anything is sent.
bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : h.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Failure failure(Stage stage, const std::string& url = {}) {
  switch (stage) {
    case Stage::kBuild:
      return {stage, url.empty() ? "builder error" : "builder error for url (" + url + ")"};
    case Stage::kSend:
      return {stage, "error sending request for url (" + url + ")"};
    case Stage::kRedirect:
      return {stage, "error following redirect for url (" + url + ")"};
    case Stage::kBody:
      return {stage, "读取服务器回复时连接中断"};
    case Stage::kCancelled:
      return {stage, "request cancelled"};
  }
  return {stage, "builder error"};
}

Failure body_too_large(uint64_t limit) {
  const std::string size = limit >= (1u << 20) ? std::to_string(limit >> 20) + " MB"
                                               : std::to_string((limit + 1023) >> 10) + " KB";
  return {Stage::kBody, "服务器回复过大（超过 " + size + "），已停止接收"};
}

bool is_redirect_status(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer, shared with libcurl's callbacks on the pool's thread
// while the calling thread waits.
struct Transfer {
  const StreamHandler* handler = nullptr;
  std::string* sink = nullptr;
  uint64_t sink_limit = 0;  // the most `sink` may hold
  bool too_large = false;   // the body passed sink_limit and was dropped
  std::stop_token stop;

  uint16_t status = 0;
  Headers current;
  bool head_done = false;
  bool redirect_seen = false;  // this hop's reply is a redirect; its body is not kept
  std::string location;        // of that redirect, as the reply gave it
  bool stopped = false;
  StreamHead head;

  void next_hop() {
    status = 0;
    current.clear();
    redirect_seen = false;
    location.clear();
  }

  void finish_head() {
    head_done = true;
    head.status = status;
    head.headers = std::move(current);
    current.clear();
    if (auto len = find_header(head.headers, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec == std::errc() && p == len->data() + len->size()) head.content_length = n;
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    uint16_t code = 0;
    if (sp != std::string_view::npos) {
      auto digits = line.substr(sp + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
    }
    t.status = code;
    t.current.clear();
    return len;
  }
  if (t.head_done) return len;  // trailers
  std::string_view body = trim_ows(line);
  if (body.empty()) {
    if (t.status >= 100 && t.status < 200) return len;
    const auto location = find_header(t.current, "Location");
    if (is_redirect_status(t.status) && location) {
      t.redirect_seen = true;
      t.location = *location;
      // The head names the next hop: a body that is slow or cut short
      // must not fail the redirect, so only a reply without one is read to
      // its end (which keeps its connection for reuse).
      const auto length = find_header(t.current, "Content-Length");
      return length && *length == "0" ? len : 0;
    }
    t.finish_head();
    // A declared length over the bound fails before a byte of it is read.
    if (t.sink && t.head.content_length && *t.head.content_length > t.sink_limit) {
      t.too_large = true;
      return 0;
    }
    if (t.handler && t.handler->on_head && !t.handler->on_head(t.head)) {
      t.stopped = true;
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.current.empty()) {
    t.current.back().value += ' ';
    t.current.back().value += body;
    return len;
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t.current.push_back({std::string(body.substr(0, colon)), std::string(trim_ows(body.substr(colon + 1)))});
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t.redirect_seen) return len;
  if (!t.head_done) t.finish_head();
  if (t.stop.stop_requested()) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.sink) {
    if (len > t.sink_limit - t.sink->size()) {
      t.too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t.sink->append(data, len);
  } else if (t.handler && t.handler->on_chunk && !t.handler->on_chunk(std::string_view(data, len))) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<TransferPool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  static std::once_flag global_once;
  static CURLcode global_code = CURLE_OK;
  std::call_once(global_once, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_code != CURLE_OK) return fail("builder error");

  auto pool = TransferPool::create({kIdleConnections, options.idle_lifetime});
  if (!pool) return fail("builder error");
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), std::move(pool)));
}

namespace {

// What one hop sends; redirects change the method, body and headers.
struct Hop {
  std::string method;
  std::string url;     // serialised, without the fragment
  std::string scheme;  // picks the proxy
  Headers headers;
  const std::string* body = nullptr;
};

enum class HopEnd { kDone, kRedirect, kFailed };

struct HopResult {
  HopEnd end = HopEnd::kFailed;
  CURLcode code = CURLE_OK;
  std::string location;  // absolute, when the reply was a redirect
};

// A redirect's target against the URL that answered it, the way libcurl
// reports one it does not follow: a Location it cannot resolve is passed on
// as it stands, for the URL check to refuse.
std::string resolve_location(const std::string& base, const std::string& location) {
  UrlHandle url(curl_url());
  char* resolved = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return location;
  }
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

// Sends one request and reads its reply; never follows a redirect itself, so
// that the method and body of the next hop are decided here, not by libcurl
// (which would resend a PUT to the new place without its body).
HopResult run_hop(const ClientOptions& options, TransferPool& pool, const Hop& hop,
                  std::chrono::milliseconds timeout, Transfer& t) {
  HopResult result;
  EasyHandle easy(curl_easy_init());
  if (!easy) return result;
  CURL* h = easy.get();

  Slist headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& hd : hop.headers) {
    if (!add(hd.name + ": " + hd.value)) return result;
  }
  // libcurl would add a form content type to bodies and ask for 100-continue.
  if (hop.body && !find_header(hop.headers, "Content-Type")) add("Content-Type:");
  add("Expect:");

  const ProxyChoice proxy = proxy_for_scheme(hop.scheme);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (hop.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  result.code = pool.perform(h, t.stop);
  if (t.redirect_seen) {
    result.location = resolve_location(hop.url, t.location);
    result.end = HopEnd::kRedirect;
  } else {
    result.end = result.code == CURLE_OK ? HopEnd::kDone : HopEnd::kFailed;
  }
  return result;
}

// "scheme://host[:port]" of a serialised URL, without any user name.
std::string origin_of(const std::string& serialized) {
  const auto start = serialized.find("://") + 3;
  auto end = serialized.find_first_of("/?#", start);
  std::string authority =
      serialized.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return serialized.substr(0, start) + authority;
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    for (auto name : names) {
      if (iequals(h.name, name)) return true;
    }
    return false;
  });
}

// Runs a request and the redirects it meets; the caller has checked the URL
// and the headers. The time-out covers every hop together.
Outcome<StreamHead> perform(const ClientOptions& options, TransferPool& pool, const Request& request,
                            const ParsedUrl& url, Transfer& t) {
  using Clock = std::chrono::steady_clock;
  const auto timeout = request.timeout.value_or(options.timeout);  // zero: no limit
  const auto deadline = Clock::now() + timeout;

  Hop hop{request.method, url.serialized.substr(0, url.serialized.find('#')), url.scheme, request.headers,
          request.body ? &*request.body : nullptr};
  for (long redirects = 0;; ++redirects) {
    auto budget = std::chrono::milliseconds(0);
    if (timeout.count() > 0) {
      budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (budget.count() <= 0) return failure(Stage::kSend, hop.url);
    }
    t.next_hop();
    const HopResult r = run_hop(options, pool, hop, budget, t);
    if (t.stopped || (r.code != CURLE_OK && t.stop.stop_requested())) return failure(Stage::kCancelled);

    if (r.end == HopEnd::kDone) {
      if (!t.head_done) t.finish_head();
      return std::move(t.head);
    }
    if (r.end == HopEnd::kFailed) {
      if (t.too_large) return body_too_large(t.sink_limit);
      if (t.head_done) return failure(Stage::kBody);
      if (r.code == CURLE_URL_MALFORMAT) return failure(Stage::kBuild, hop.url);
      return failure(Stage::kSend, hop.url);
    }

    // A redirect: its body was not waited for, so a cut or slow one does not matter.
    if (redirects >= options.max_redirects) return failure(Stage::kRedirect, url.serialized);
    auto next = parse_url(r.location);
    if (!next || (next->scheme != "http" && next->scheme != "https") || !next->has_host) {
      return failure(Stage::kRedirect, url.serialized);
    }
    const uint16_t status = t.status;
    if (status == 301 || status == 302 || status == 303) {
      // As browsers do: the next hop asks with GET and carries no body.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
      drop_headers(hop.headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    }
    std::string next_url = next->serialized.substr(0, next->serialized.find('#'));
    // Credentials never travel to another origin.
    if (origin_of(next_url) != origin_of(hop.url)) {
      drop_headers(hop.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    }
    hop.url = std::move(next_url);
    hop.scheme = next->scheme;
  }
}

// Checks what can be refused before any byte is sent.
std::optional<Failure> check(const Request& request, std::optional<ParsedUrl>& url) {
  url = parse_url(request.url);
  if (!url) return failure(Stage::kBuild);
  if ((url->scheme != "http" && url->scheme != "https") || !url->has_host) {
    return failure(Stage::kBuild, url->serialized);
  }
  if (request.method.empty()) return failure(Stage::kBuild);
  for (unsigned char c : request.method) {
    if (!is_token_char(c)) return failure(Stage::kBuild);
  }
  for (const auto& h : request.headers) {
    if (!valid_header(h)) return failure(Stage::kBuild);
  }
  return std::nullopt;
}

}  // namespace

Outcome<Response> HttpClient::send(const Request& request, std::stop_token stop) const {
  std::optional<ParsedUrl> url;
  if (auto refused = check(request, url)) return *refused;
  Response response;
  Transfer t;
  t.sink = &response.body;
  t.sink_limit = options_.max_body;
  t.stop = std::move(stop);
  auto head = perform(options_, *pool_, request, *url, t);
  if (!head) return head.failure();
  response.status = head.value().status;
  response.headers = std::move(head.value().headers);
  return response;
}

Outcome<StreamHead> HttpClient::stream(const Request& request, const StreamHandler& handler,
                                       std::stop_token stop) const {
  std::optional<ParsedUrl> url;
  if (auto refused = check(request, url)) return *refused;
  Transfer t;
  t.handler = &handler;
  t.stop = std::move(stop);
  return perform(options_, *pool_, request, *url, t);
}

Result<const HttpClient*> shared_http_client() {
  // Guards the one client; held through a build so concurrent first users
  // wait for it and then share its result.
  static std::mutex mutex;
  static std::unique_ptr<HttpClient> client;
  std::lock_guard lock(mutex);
  if (!client) {
    auto built = HttpClient::create();
    if (!built) return fail(built.error());
    client = built.take();
  }
  return static_cast<const HttpClient*>(client.get());
}

}  // namespace kavelt::http
