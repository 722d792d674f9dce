#include "push_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "loopback_socket.h"
#include "payload_queue.h"
#include "timed_stream.h"
#include "ws_connection.h"
#include "ws_handshake.h"

namespace kavelt::localpush {
namespace {

constexpr size_t kReceiveChunk = 256 * 1024;
constexpr int kPageReceiveBuffer = 1024 * 1024;
constexpr int kMaxIov = 64;
// The relay's last Close frame is offered to the page for this long; a page
// that does not read must not keep the relay (and ffmpeg's input) alive.
constexpr auto kFinalFlushLimit = std::chrono::milliseconds(500);

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One session's relay. Runs on the relay thread only; nothing here is
// shared, so nothing is locked. Members are declared in reverse release
// order: the destructor closes the page's connection (unless it was closed
// as soon as the page was done), frees the WebSocket state, drops the stop
// flag reference, closes the listener and closes ffmpeg's input last.
class Relay {
 public:
  explicit Relay(PushRelayContext&& c)
      : ffmpeg_stdin_(std::move(c.ffmpeg_stdin)),
        listener_(std::move(c.listener)),
        stop_(std::move(c.stop)),
        width_(c.width),
        height_(c.height),
        picture_bytes_(i420_picture_bytes(c.width, c.height)),
        allowed_origin_(std::move(c.allowed_origin)),
        queue_(c.limits.queue_bytes) {
    // ffmpeg can open its input while the page still connects.
    queue_.push(timed_stream_header(c.width, c.height, c.fps), PayloadQueue::Buffer{}, 0);
  }

  void run() {
    ignore_sigpipe_once();
    if (!stop_ || !listener_ || !ffmpeg_stdin_) return;
    if (!set_nonblocking(ffmpeg_stdin_.get(), true)) return;
    // The stream's header goes out at once (it fits the pipe): ffmpeg opens
    // its input, and finds out about anything it refuses, while the page
    // still connects.
    if (!write_queue()) return;
    if (!accept_page()) return;
    if (!open_websocket()) {
      page_.reset();  // nothing is sent on a failed handshake
      return;
    }
    relay();
  }

 private:
  // Waits for the page's connection; false on stop or a failed accept.
  bool accept_page() {
    for (;;) {
      if (stop_->is_set()) return false;
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_->wake_fd(), POLLIN, 0}};
      if (::poll(fds, 2, wake_timeout()) < 0 && errno != EINTR) return false;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        page_.reset(fd);
        // What the system holds for the relay is bounded too: behind a
        // stalled ffmpeg, pictures wait where the page can see them and take
        // fewer, rather than in buffers nobody looks at.
        int bytes = kPageReceiveBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        return true;
      }
      if (!would_block(errno) && errno != ECONNABORTED) return false;
    }
  }

  // The opening handshake; false when it fails or the session stops.
  bool open_websocket() {
    HandshakeServer handshake(allowed_origin_);
    char chunk[HandshakeServer::kChunk];
    for (;;) {
      if (!wait_page(POLLIN)) return false;
      const ssize_t n = ::recv(page_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && would_block(errno)) continue;
      if (n < 0) return false;
      switch (handshake.on_receive(chunk, static_cast<size_t>(n))) {
        case HandshakeServer::Step::kNeedMore:
          continue;
        case HandshakeServer::Step::kFailed:
          return false;
        case HandshakeServer::Step::kAnswer:
          return send_all(handshake.answer());
      }
    }
  }

  // One loop moves everything: the page's messages into the queue, the
  // queue into ffmpeg, the control replies to the page. It blocks on
  // nothing but poll, so no order of arrival can make it wait for itself:
  // reading stops only while ffmpeg has a full queue before it (ffmpeg reads
  // one ordered stream and never waits on anything else), or while the page
  // has not taken the replies it is owed.
  void relay() {
    bool page_done = false;     // nothing more is read from the page
    bool page_writable = true;  // false after its end of stream or a failed send
    bool read_failed = false;
    std::vector<uint8_t> chunk(kReceiveChunk);

    auto finish_page = [&] {
      page_done = true;
      if (page_writable) ws_.close();
    };

    for (;;) {
      // Messages are taken one at a time, the stop flag looked at before each.
      while (!inbox_.empty() && !page_done) {
        if (stop_->is_set()) return end_by_relay(page_writable);
        ws_.begin_read();
        WsMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        ws_.on_delivered(message);
        if (message.kind == WsMessage::Kind::kClose) {
          finish_page();
          break;
        }
        forward(std::move(message));
      }
      if (read_failed && !page_done) finish_page();
      if (stop_->is_set()) return end_by_relay(page_writable);
      if (page_done && (!page_writable || ws_.output().empty())) page_.reset();  // nothing more to say to it
      if (page_done && !page_ && queue_.empty()) return;
      // The next read begins: a pong owed for the last ping goes out before
      // the relay waits for more data.
      if (!page_done) ws_.begin_read();

      pollfd fds[3];
      int n = 0;
      const int wake_i = n;
      fds[n++] = {stop_->wake_fd(), POLLIN, 0};
      int page_i = -1;
      short page_events = 0;
      // Replies go out before more is read: a page that pings and never
      // reads is held by its own connection, not by the relay's memory.
      const bool replies_owed = page_writable && !ws_.output().empty();
      if (!page_done && !queue_.full() && !replies_owed) page_events |= POLLIN;
      if (replies_owed) page_events |= POLLOUT;
      if (page_events) {
        page_i = n;
        fds[n++] = {page_.get(), page_events, 0};
      }
      // Always watched: with nothing to write, POLLERR still tells that
      // ffmpeg has gone while the page is quiet.
      const int ffmpeg_i = n;
      fds[n++] = {ffmpeg_stdin_.get(), static_cast<short>(queue_.empty() ? 0 : POLLOUT), 0};
      if (::poll(fds, static_cast<nfds_t>(n), wake_timeout()) < 0) {
        if (errno == EINTR) continue;
        return end_by_relay(page_writable);
      }
      if (fds[wake_i].revents) continue;  // the stop flag, seen at the top

      if (page_i >= 0 && (fds[page_i].revents & (POLLIN | POLLHUP | POLLERR)) && !page_done &&
          (page_events & POLLIN)) {
        const ssize_t got = ::recv(page_.get(), chunk.data(), chunk.size(), 0);
        if (got == 0) {
          ws_.on_end_of_stream();  // nothing is sent after the page's end of stream
          page_writable = false;
          page_done = true;
        } else if (got < 0 && !would_block(errno)) {
          read_failed = true;
        } else if (got > 0 && !ws_.feed(chunk.data(), static_cast<size_t>(got), inbox_)) {
          read_failed = true;  // what was decoded before the fault is still handled
        }
      }
      if (page_i >= 0 && (fds[page_i].revents & (POLLOUT | POLLERR | POLLHUP)) && replies_owed) {
        std::string& out = ws_.output();
        const ssize_t sent = ::send(page_.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (sent > 0) {
          out.erase(0, static_cast<size_t>(sent));
        } else if (!(sent < 0 && would_block(errno))) {
          page_writable = false;
          if (!page_done) {
            ws_.on_end_of_stream();
            page_done = true;
          }
        }
      }
      if (fds[ffmpeg_i].revents && (queue_.empty() || !write_queue())) return end_by_relay(page_writable);
    }
  }

  // A picture or a sound block becomes one timed block of ffmpeg's input;
  // so does a change, as the last whole picture with the change written
  // over it. Anything else, a payload of the wrong size, and a change
  // before any whole picture, is ignored.
  void forward(WsMessage message) {
    if (message.kind != WsMessage::Kind::kBinary) return;
    if (const auto change =
            decode_picture_change(message.data.data(), message.data.size(), width_, height_)) {
      if (!last_picture_) return;
      if (change->pixels) {
        // Still queued for ffmpeg: that block keeps the picture it had.
        if (last_picture_.use_count() > 1)
          last_picture_ = std::make_shared<std::vector<uint8_t>>(*last_picture_);
        apply_picture_change(*change, last_picture_->data() + kPageMessageHead, width_, height_);
      }
      queue_.push(timed_block_header(kPictureTrack, change->time_us, picture_bytes_), last_picture_,
                  kPageMessageHead);
      return;
    }
    const auto block = decode_page_message(message.data.data(), message.data.size(), picture_bytes_);
    if (!block) return;
    auto buffer = std::make_shared<std::vector<uint8_t>>(std::move(message.data));
    if (block->track == kPictureTrack) last_picture_ = buffer;
    queue_.push(timed_block_header(block->track, block->time_us, block->payload_bytes), std::move(buffer),
                kPageMessageHead);
  }

  // Writes what ffmpeg takes now; false when it has failed (ffmpeg exited or
  // closed its input).
  bool write_queue() {
    iovec iov[kMaxIov];
    const size_t count = queue_.gather(iov, kMaxIov);
    const ssize_t n = ::writev(ffmpeg_stdin_.get(), iov, static_cast<int>(count));
    if (n < 0) return would_block(errno);
    if (n == 0) return false;
    queue_.consume(static_cast<size_t>(n));
    return true;
  }

  // The relay ends on its own: the page gets a Close without a status code
  // (unless its stream already ended), offered for a short while only.
  void end_by_relay(bool page_writable) {
    if (!page_ || !page_writable) return;
    ws_.close();
    const auto deadline = std::chrono::steady_clock::now() + kFinalFlushLimit;
    std::string& out = ws_.output();
    while (!out.empty()) {
      const ssize_t sent = ::send(page_.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (!(sent < 0 && would_block(errno))) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{page_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Waits until the page's connection is ready for `events`; false on stop
  // or a broken connection.
  bool wait_page(short events) {
    for (;;) {
      if (stop_->is_set()) return false;
      pollfd fds[2] = {{page_.get(), events, 0}, {stop_->wake_fd(), POLLIN, 0}};
      const int r = ::poll(fds, 2, wake_timeout());
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && fds[0].revents) return true;
    }
  }

  bool send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(page_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && would_block(errno)) {
        if (!wait_page(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Without an eventfd the flag is still looked at every 50 ms.
  int wake_timeout() const { return stop_->wake_fd() >= 0 ? -1 : 50; }

  UniqueFd ffmpeg_stdin_;
  UniqueFd listener_;
  StopRef stop_;
  uint32_t width_;
  uint32_t height_;
  size_t picture_bytes_;
  std::shared_ptr<std::vector<uint8_t>> last_picture_;  // the last whole picture, with its message head
  std::string allowed_origin_;
  WsServerConnection ws_;
  PayloadQueue queue_;
  std::deque<WsMessage> inbox_;
  UniqueFd page_;
};

}  // namespace

void push_relay_run(PushRelayContext context) {
  Relay relay(std::move(context));
  relay.run();
}

void push_relay_thread_main(PushRelayContext context) {
  try {
    push_relay_run(std::move(context));
  } catch (...) {
    // The relay reports nothing; what it owned is already released in order.
  }
}

}  // namespace kavelt::localpush
