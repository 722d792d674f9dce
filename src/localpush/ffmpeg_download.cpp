/*
 * Downloads an executable into memory, hashing it as it arrives, and installs it in the cache if
 * the digest matches. A watchdog thread runs beside the transfer: the stream handlers stamp the
 * time of the last progress, and the watchdog requests a stop when that stamp grows too old. It is
 * joined before the outcome is judged, so the stalled flag is final by then. Storing goes through
 * a temporary file and a rename.
 */
#include "ffmpeg_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "http_client.h"
#include "sha256_digest.h"
#include "unique_fd.h"

namespace kavelt::localpush {
namespace {

constexpr const char* kDownloadFailed = "下载 ffmpeg 失败：";
constexpr const char* kReadFailed = "读取 ffmpeg 失败：";

// A write may take fewer bytes than asked, so the loop goes on from where the last one ended. A
// result of zero is an error, as it could otherwise repeat forever.
Result<Unit> write_whole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) return fail(io_error_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return Unit{};
}

Result<Unit> store_verified(const std::filesystem::path& cache_dir, const std::filesystem::path& cache_path,
                            const std::string& body) {
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) return fail(io_error_text(ec.value()));

  std::string temp = (cache_dir / ".ffmpeg-download-XXXXXX").string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(io_error_text(errno));
  // Each step runs only if the ones before it succeeded, so result keeps the first error and a
  // single unlink covers every failure.
  auto result = write_whole(fd.get(), body);
  // mkostemp creates the file readable and writable for its owner alone.
  if (result && ::fchmod(fd.get(), 0755) != 0) result = fail(io_error_text(errno));
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (result && ::fsync(fd.get()) != 0) result = fail(io_error_text(errno));
  // release() gives up ownership, so the descriptor is not closed twice. Closing comes before the
  // rename because Linux refuses to execute a file that is still open for writing.
  if (result && ::close(fd.release()) != 0) result = fail(io_error_text(errno));
  if (result && ::rename(temp.c_str(), cache_path.c_str()) != 0) result = fail(io_error_text(errno));
  if (!result) ::unlink(temp.c_str());
  return result;
}

}  // namespace

Result<Unit> ffmpeg_download(const std::filesystem::path& cache_dir, const std::filesystem::path& cache_path,
                             const std::string& platform_tag, const FfmpegDownloadConfig& config,
                             std::stop_token stop_asked) {
  const std::string url = config.base + "ffmpeg-" + platform_tag;

  http::ClientOptions options;
  options.ca_file = config.ca_file;
  options.max_redirects = 10;
  auto client = http::HttpClient::create(options);
  if (!client) return fail(kDownloadFailed + client.error());

  // Watches for progress; stops the transfer when the server goes quiet.
  // The caller's stop ends it too.
  std::stop_source stop;
  // If the caller has already asked to stop, the callback runs right here and the transfer starts
  // with its token already stopped.
  std::stop_callback forward(stop_asked, [&stop] { stop.request_stop(); });
  // The clock starts before the request, so time spent connecting counts as quiet time too.
  std::atomic<int64_t> last_progress{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  // Two separate stops: "done" ends this thread, "stop" ends the transfer.
  std::jthread watchdog([&](std::stop_token done) {
    while (!done.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto quiet = std::chrono::steady_clock::now().time_since_epoch().count() - last_progress.load();
      if (std::chrono::steady_clock::duration(quiet) > config.stall_limit) {
        stalled = true;
        stop.request_stop();
        return;
      }
    }
  });
  auto touch = [&] { last_progress = std::chrono::steady_clock::now().time_since_epoch().count(); };

  uint16_t status = 0;
  std::string body;
  Sha256 sha;
  http::StreamHandler handler;
  handler.on_head = [&](const http::StreamHead& head) {
    touch();
    status = head.status;
    // Reserving just saves reallocations. A missing length, or one of 4 GiB and more, is not
    // reserved for, and the body grows as chunks arrive.
    if (head.content_length && *head.content_length < (uint64_t{1} << 32)) body.reserve(*head.content_length);
    return status >= 200 && status < 300;  // the body of any other answer is not read
  };
  handler.on_chunk = [&](std::string_view chunk) {
    touch();
    body.append(chunk);
    sha.update(chunk);
    return true;
  };

  http::Request request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);  // no overall limit; the watchdog bounds stalls
  auto outcome = client.value()->stream(request, handler, stop.get_token());
  watchdog.request_stop();
  watchdog.join();

  // Comes first, so a stop by the caller wins even over a transfer that completed.
  if (stop_asked.stop_requested()) return fail(kFfmpegSearchStopped);
  if (!outcome) {
    const auto& f = outcome.failure();
    // A stall, too, ends the transfer through the stop token, so it is told apart before the
    // cancelled stage is examined.
    if (stalled) return fail(std::string(kDownloadFailed) + "服务器长时间无响应，下载已中止");
    // on_head refusing the answer shows up as a cancellation: a 404 is stored in status, the
    // handler returns false, and the text names HTTP 404. A status of 0 means no head arrived.
    if (f.stage == http::Stage::kCancelled && status != 0 && (status < 200 || status >= 300))
      return fail(std::string(kDownloadFailed) + "服务器返回 HTTP " + std::to_string(status));
    if (f.stage == http::Stage::kBody) return fail(kReadFailed + f.text);
    return fail(kDownloadFailed + f.text);
  }
  if (!sha256_matches(sha.hex_digest(), config.sha256))
    return fail(std::string(kDownloadFailed) + "文件校验不符（SHA-256 与配置不一致），已丢弃");
  return store_verified(cache_dir, cache_path, body);
}

}  // namespace kavelt::localpush
