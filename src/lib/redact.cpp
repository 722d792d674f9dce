/*
 * Copies text from left to right and puts a fixed mask in place of the secrets it recognises. At
 * each position the run loop tries four matchers in turn, for URLs, name=value pairs, JSON members
 * and bearer credentials. They share the read position and the output: a matcher either declines
 * and leaves both untouched, or writes its replacement and moves the position forward. When all
 * decline, one character is copied as it is.
 */
#include "redact.h"

#include <array>
#include <cctype>

namespace kavelt {
namespace {

constexpr std::string_view kMask = "***";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The prefix must already be in lower case, and at must not exceed the text's size, or the
// subtraction wraps around.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// Characters that end an unquoted value in a URL, a form or a log line.
bool ends_value(char c) {
  switch (c) {
    case '&':
    case ';':
    case ',':
    case '#':
    case '"':
    case '\'':
    case '`':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ')':
    case ']':
    case '}':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// A question mark ends the URL part, so the query goes back to the main loop, where pair_at can
// mask its parameters.
bool ends_url(char c) { return ends_value(c) || c == '?'; }

// A word counts anywhere in the name, so "api_key" and "X-Auth-Token" match, and so does "monkey".
bool secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "token", "key", "pass", "pwd", "secret", "sig", "auth", "session", "credential"};
  std::string low;
  low.reserve(name.size());
  for (char c : name) low += lower(c);
  for (std::string_view w : kWords)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

bool name_is(std::string_view name, std::string_view lower_word) {
  return name.size() == lower_word.size() && starts_with_nocase(name, 0, lower_word);
}

// Holds only a view of the input, which must outlive it. It serves for one run, because run moves
// the output away.
class Redactor {
 public:
  explicit Redactor(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  std::string run() {
    while (at_ < in_.size()) {
      if (url_at() || pair_at() || json_member_at() || scheme_credentials_at()) continue;
      out_ += in_[at_++];
    }
    return std::move(out_);
  }

 private:
  // "scheme://[user[:password]@]host/path": masks the password, and for
  // RTMP the path after its first segment.
  bool url_at() {
    if (!starts_with_nocase(in_, at_, "://") || at_ == 0 ||
        !std::isalpha(static_cast<unsigned char>(in_[at_ - 1])))
      return false;
    // The match starts at "://", when the scheme has already been copied, so it is read back from
    // the end of the output.
    std::size_t scheme_start = out_.size();
    while (scheme_start > 0 && std::isalnum(static_cast<unsigned char>(out_[scheme_start - 1])))
      --scheme_start;
    std::string scheme;
    for (std::size_t i = scheme_start; i < out_.size(); ++i) scheme += lower(out_[i]);
    out_ += "://";
    at_ += 3;

    std::size_t end = at_;
    while (end < in_.size() && !ends_url(in_[end]) && in_[end] != '/') ++end;
    std::string_view authority = in_.substr(at_, end - at_);
    // The last @ ends the user part, so a password that contains one is masked whole: "u:p@ss@h"
    // becomes "u:***@h". A user name without a password stays.
    if (auto atsign = authority.rfind('@'); atsign != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, atsign);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        out_ += userinfo.substr(0, colon + 1);
        out_ += kMask;
        out_ += authority.substr(atsign);
      } else {
        out_ += authority;
      }
    } else {
      out_ += authority;
    }
    at_ = end;

    if (scheme == "rtmp" || scheme == "rtmps" || scheme == "rtmpt" || scheme == "rtmpe") {
      // "/app/key": the first segment names the application, the rest is the key.
      if (at_ < in_.size() && in_[at_] == '/') {
        std::size_t seg = at_ + 1;
        while (seg < in_.size() && !ends_url(in_[seg]) && in_[seg] != '/') ++seg;
        out_ += in_.substr(at_, seg - at_);
        at_ = seg;
        if (at_ < in_.size() && in_[at_] == '/') {
          std::size_t key_end = at_ + 1;
          while (key_end < in_.size() && !ends_url(in_[key_end]) && !message_colon(key_end)) ++key_end;
          out_ += '/';
          if (key_end > at_ + 1) out_ += kMask;
          at_ = key_end;
        }
      }
    }
    return true;
  }

  // "name=value" where the name starts after a delimiter.
  bool pair_at() {
    // Inside a name there is no match, so a name is judged whole and not again from its middle.
    if (at_ > 0 && is_name_char(in_[at_ - 1])) return false;
    std::size_t end = at_;
    while (end < in_.size() && is_name_char(in_[end])) ++end;
    if (end == at_ || end >= in_.size() || in_[end] != '=') return false;
    std::string_view name = in_.substr(at_, end - at_);
    out_ += name;
    out_ += '=';
    at_ = end + 1;
    // An SRT stream id carries the publishing key inside its own syntax
    // ("#!::r=live/key,m=publish"): all of it up to the next parameter goes.
    const bool stream_id = name_is(name, "streamid");
    if (!stream_id && !secret_name(name)) return true;
    std::size_t value_end = at_;
    // A stream id runs on through commas and # signs: "streamid=#!::r=live/k,m=publish&x=1"
    // becomes "streamid=***&x=1".
    while (value_end < in_.size() && !message_colon(value_end) &&
           !(stream_id ? in_[value_end] == '&' || std::isspace(static_cast<unsigned char>(in_[value_end]))
                       : ends_value(in_[value_end])))
      ++value_end;
    // An empty value gets no mask, so the output still shows that nothing was set.
    if (value_end > at_) out_ += kMask;
    at_ = value_end;
    return true;
  }

  // "name": "value" with a secret name; the value's escapes are skipped whole.
  bool json_member_at() {
    if (in_[at_] != '"') return false;
    std::size_t name_end = at_ + 1;
    while (name_end < in_.size() && in_[name_end] != '"' && in_[name_end] != '\\' && in_[name_end] != '\n')
      ++name_end;
    if (name_end >= in_.size() || in_[name_end] != '"') return false;
    std::size_t colon = name_end + 1;
    while (colon < in_.size() && (in_[colon] == ' ' || in_[colon] == '\t')) ++colon;
    if (colon >= in_.size() || in_[colon] != ':') return false;
    std::size_t value = colon + 1;
    while (value < in_.size() && (in_[value] == ' ' || in_[value] == '\t')) ++value;
    if (value >= in_.size() || in_[value] != '"') return false;
    std::string_view name = in_.substr(at_ + 1, name_end - at_ - 1);
    if (!secret_name(name)) return false;
    // A backslash takes the next character with it, so an escaped quote does not end the value.
    // Without a closing quote, the rest of the text is masked.
    std::size_t value_end = value + 1;
    while (value_end < in_.size() && in_[value_end] != '"') value_end += in_[value_end] == '\\' ? 2 : 1;
    out_ += in_.substr(at_, value + 1 - at_);
    if (value_end > value + 1) out_ += kMask;
    // Skipping two characters for a final backslash can overshoot the end by one, hence the limit.
    // Otherwise the position is the closing quote, which the main loop copies.
    at_ = std::min(value_end, in_.size());
    return true;
  }

  // "Bearer abc".
  bool scheme_credentials_at() {
    constexpr std::string_view kBearer = "bearer ";
    if ((at_ > 0 && is_name_char(in_[at_ - 1])) || !starts_with_nocase(in_, at_, kBearer)) return false;
    std::size_t end = at_ + kBearer.size();
    while (end < in_.size() && !ends_value(in_[end])) ++end;
    // With nothing after the word there is nothing to mask, and the text is copied as it stands.
    if (end == at_ + kBearer.size()) return false;
    out_ += in_.substr(at_, kBearer.size());
    out_ += kMask;
    at_ = end;
    return true;
  }

  // "<url>: <message>", as programs such as ffmpeg report a failed
  // address: the colon ends the value, so the message keeps its form.
  bool message_colon(std::size_t i) const {
    // The index must lie inside the text; callers test that first. In "a:b: failed" only the
    // second colon counts, because white space follows it.
    return in_[i] == ':' && (i + 1 == in_.size() || std::isspace(static_cast<unsigned char>(in_[i + 1])));
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

std::string redact_secrets(std::string_view text) { return Redactor(text).run(); }

}  // namespace kavelt
