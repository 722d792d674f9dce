#include "local_push.h"

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "ffmpeg_launch.h"
#include "loopback_socket.h"
#include "pipe_drain.h"
#include "platform_process.h"

namespace kavelt {
namespace {

namespace lp = localpush;

// The running session: ffmpeg and the session's reference to the stop flag.
// ffmpeg's pipes belong to the relay and drain threads, not to the session.
struct LocalPushSession {
  lp::ChildProcess child;
  lp::StopRef stop;
  std::chrono::milliseconds terminate_grace{0};
  std::shared_ptr<lp::ErrorTail> errors;  // what ffmpeg last said on its error output
};

std::mutex g_slot_mutex;                 // guards g_slot; held across a teardown's wait for ffmpeg
std::optional<LocalPushSession> g_slot;  // at most one session in the process
std::mutex g_start_mutex;                // serialises whole starts: no two store over each other

void end_session(LocalPushSession& session) {
  session.stop->set();
  session.child.terminate_and_wait(session.terminate_grace);
  session.stop.reset();
}

// Starts a detached worker thread; false when the system cannot create one.
template <class F, class Arg>
bool spawn_detached(F entry, Arg&& arg) {
  try {
    std::thread(entry, std::forward<Arg>(arg)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Result<uint16_t> local_push_start(const LocalPushRequest& request, std::stop_token stop) {
  return local_push_start(request, {}, std::move(stop));
}

Result<uint16_t> local_push_start(const LocalPushRequest& request, const LocalPushConfig& config,
                                  std::stop_token stop_asked) {
  lp::ignore_sigpipe_once();
  auto target = lp::push_target_normalize(request.target);
  if (!target) return fail(target.error());
  // The size and rate reach ffmpeg only inside the stream's header, where
  // a zero makes it wait for pictures forever instead of refusing.
  if (request.width == 0 || request.height == 0 || request.fps == 0)
    return fail("推流参数无效：画面宽、高和帧率都须大于 0");

  std::lock_guard start_lock(g_start_mutex);
  auto program = lp::ffmpeg_locate(config.locate, stop_asked);
  if (!program) return fail(program.error());

  local_push_teardown();

  auto listener = lp::loopback_listener_bind();
  if (!listener) return fail("本地 WS 绑定失败：" + listener.error());
  auto ws_port = lp::socket_local_port(listener.value().get());
  if (!ws_port) return fail(ws_port.error());
  if (auto r = lp::set_nonblocking(listener.value().get(), true); !r) return fail(r.error());

  lp::ProcessSpec spec;
  spec.program = program.value().path;
  spec.args = lp::ffmpeg_launch_args(
      {target.value(), request.width, request.height, request.fps, program.value().version});
  spec.stdin_mode = lp::StreamMode::kPipe;
  spec.stdout_mode = lp::StreamMode::kNull;
  spec.stderr_mode = lp::StreamMode::kPipe;
  auto spawned = lp::process_spawn(spec);
  if (!spawned) return fail("ffmpeg 启动失败：" + spawned.error());
  lp::SpawnedProcess& proc = spawned.value();
  if (!proc.stdin_write) return fail("ffmpeg stdin 不可用");
  // A larger pipe lets a whole 720p frame go in per wake-up; the default
  // 64 KiB would take 57. Failure only costs speed.
  ::fcntl(proc.stdin_write.get(), F_SETPIPE_SZ, 1 << 20);

  auto stop = std::make_shared<lp::StopFlag>();
  auto errors = std::make_shared<lp::ErrorTail>();
  LocalPushSession session{std::move(proc.child), stop, config.terminate_grace, errors};

  auto drain = [errors](lp::UniqueFd pipe) { lp::pipe_drain_thread_main(std::move(pipe), errors); };
  if (!spawn_detached(drain, std::move(proc.stderr_read))) {
    end_session(session);
    return fail("无法创建推流线程");
  }
  lp::PushRelayContext context;
  context.ffmpeg_stdin = std::move(proc.stdin_write);
  context.listener = listener.take();
  context.stop = stop;
  context.width = request.width;
  context.height = request.height;
  context.fps = request.fps;
  context.allowed_origin = config.allowed_origin;
  context.limits = config.relay_limits;
  stop.reset();
  if (!spawn_detached(lp::push_relay_thread_main, std::move(context))) {
    end_session(session);
    return fail("无法创建推流线程");
  }

  {
    std::lock_guard slot_lock(g_slot_mutex);
    // The exit's teardown may have run while this start was under way; a
    // session stored now would outlive it.
    if (stop_asked.stop_requested()) {
      end_session(session);
      return fail(lp::kFfmpegSearchStopped);
    }
    // Starts are serialised and each tears down first, so the slot is
    // empty here; a session found anyway is ended, never orphaned.
    if (g_slot) end_session(*g_slot);
    g_slot = std::move(session);
  }
  return ws_port.value();
}

std::string local_push_status() {
  std::lock_guard slot_lock(g_slot_mutex);
  if (!g_slot) return "idle";
  auto status = g_slot->child.exit_status();
  if (!status) return "error(" + status.error() + ")";
  if (!status.value()) return "running";
  // ffmpeg's own words say why it ended. Its error output ends as it exits;
  // the short wait only lets the drain thread read the last of it.
  std::string text = "exited(" + std::to_string(*status.value()) + ")";
  const std::string reason = g_slot->errors->reason(std::chrono::milliseconds(200));
  if (!reason.empty()) text += "：" + reason;
  return text;
}

void local_push_teardown() {
  std::lock_guard slot_lock(g_slot_mutex);
  if (!g_slot) return;
  LocalPushSession session = std::move(*g_slot);
  g_slot.reset();
  end_session(session);
}

}  // namespace kavelt
