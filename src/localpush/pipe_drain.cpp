#include "pipe_drain.h"

#include <vector>

#include "redact.h"

namespace kavelt::localpush {
namespace {

constexpr size_t kReasonLines = 3;
constexpr size_t kReasonBytes = 400;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ffmpeg leads a line with the component that wrote it and that
// component's memory address ("[tcp @ 0x5613b00a5a40] "): noise to the user,
// who reads the line in the status.
std::string_view without_log_context(std::string_view line) {
  while (line.starts_with('[')) {
    const size_t close = line.find(']');
    if (close == std::string_view::npos) break;
    const std::string_view inside = line.substr(1, close - 1);
    const size_t at = inside.rfind(" @ 0x");
    if (at == std::string_view::npos || at + 5 == inside.size() ||
        inside.find_first_not_of("0123456789abcdefABCDEF", at + 5) != std::string_view::npos)
      break;
    line = trimmed(line.substr(close + 1));
  }
  return line;
}

// Cuts at a character boundary, so the text stays valid UTF-8.
std::string shortened(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

}  // namespace

void ErrorTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  text_.append(bytes);
  if (text_.size() > keep_) {
    text_.erase(0, text_.size() - keep_);
    cut_ = true;
  }
}

void ErrorTail::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

std::string ErrorTail::reason(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  ended_changed_.wait_for(lock, wait, [this] { return ended_; });
  std::string_view text = text_;
  // A line whose start was dropped may hold the end of a URL without its
  // scheme, where a key would no longer be recognised as one.
  if (cut_) {
    const size_t nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = without_log_context(trimmed(text.substr(0, end)));
    if (!line.empty()) lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  std::string joined;
  for (size_t i = lines.size() > kReasonLines ? lines.size() - kReasonLines : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += lines[i];
  }
  lock.unlock();
  return shortened(redact_secrets(joined), kReasonBytes);
}

void pipe_drain_run(UniqueFd error_pipe, std::shared_ptr<ErrorTail> tail) {
  char buffer[4096] = {};
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(error_pipe.get(), buffer, sizeof buffer); });
    if (n <= 0) break;  // end of the pipe (ffmpeg gone) or a failure; the owner closes it
    if (tail) tail->append(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (tail) tail->end();
}

void pipe_drain_thread_main(UniqueFd error_pipe, std::shared_ptr<ErrorTail> tail) {
  try {
    pipe_drain_run(std::move(error_pipe), tail);
  } catch (...) {
    if (tail) tail->end();
  }
}

}  // namespace kavelt::localpush
