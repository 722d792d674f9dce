// The process-wide HTTP client over libcurl: plain requests whose reply body is
// collected whole, and streaming GETs that hand each chunk to the caller.
//
// Failure texts are part of the page's contract: anything that fails before a
// reply head arrives reads "error sending request for url (URL)" and nothing
// else, so callers never append transport details of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"

namespace kavelt::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout{20'000};

// The largest reply body send() keeps. The maker's largest replies (a page
// of 100 matches, a match's odds history) are about 20 KB, an article or a
// model's answer a few KB: 8 MiB leaves room for hundreds of times that,
// while a runaway or endless reply is cut before it can hold the
// application's memory or freeze the page that would parse it.
inline constexpr uint64_t kDefaultMaxBody = 8ull << 20;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name, names compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";  // sent as given; callers check it
  std::string url;
  Headers headers;                  // sent in this order; "Accept: */*" when none names Accept
  std::optional<std::string> body;  // absent: the request has no body at all
  // Total time from the start of the send to the end of the body; unset
  // means the client's default.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  uint16_t status = 0;
  Headers headers;   // of the final reply
  std::string body;  // raw bytes
};

// Where a request failed; the text is ready to follow a caller's prefix.
enum class Stage {
  kBuild,      // "builder error" [+ " for url (URL)"]: unusable URL or header
  kSend,       // "error sending request for url (URL)": no reply head
  kRedirect,   // "error following redirect for url (URL)"
  kBody,       // failed after the head: cut short, or larger than the client keeps
  kCancelled,  // "request cancelled": the caller stopped it
};

struct Failure {
  Stage stage;
  std::string text;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

struct StreamHead {
  uint16_t status = 0;
  Headers headers;
  std::optional<uint64_t> content_length;
};

struct StreamHandler {
  // Called once with the final reply head; return false to stop (kCancelled).
  std::function<bool(const StreamHead&)> on_head;
  // Called for each chunk of the body as it arrives; return false to stop.
  std::function<bool(std::string_view)> on_chunk;
};

struct ClientOptions {
  // PEM bundle of trusted roots; empty means the system's bundle. Tests pass
  // their own throw-away CA here; nothing else can loosen verification.
  std::string ca_file;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // send() ends a reply whose body grows past this with a kBody failure;
  // stream() leaves the bound to its handler.
  uint64_t max_body = kDefaultMaxBody;
  long max_redirects = 10;
  // An idle connection is closed this long after its last reply.
  std::chrono::milliseconds idle_lifetime{90'000};
};

class TransferPool;

// Safe to use from any number of threads at once; they share one pool of
// connections (at most 8 idle ones, each closed after `idle_lifetime`).
// Transfers run on the client's own thread, so stream handlers must return
// quickly and never call back into the client.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Outcome<Response> send(const Request& request, std::stop_token stop = {}) const;

  // The body goes to the handler instead of memory; a stop request ends the
  // transfer within a fraction of a second with kCancelled.
  Outcome<StreamHead> stream(const Request& request, const StreamHandler& handler,
                             std::stop_token stop = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  HttpClient(ClientOptions options, std::unique_ptr<TransferPool> pool);
  ClientOptions options_;
  std::unique_ptr<TransferPool> pool_;
};

// The one client of the process, built on first use. A failed build is
// answered as an error and tried again by the next caller.
Result<const HttpClient*> shared_http_client();

}  // namespace kavelt::http
