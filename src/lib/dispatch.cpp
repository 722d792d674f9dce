// The table of the 24 shell commands: each entry decodes its arguments and
// runs one narrow handler, on the calling thread or as a task.
#include <local_push.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent_commands.h"
#include "command.h"
#include "command_args.h"
#include "core_services.h"
#include "endpoints.h"
#include "keyring.h"
#include "platform_commands.h"
#include "rest_proxy.h"
#include "task_pool.h"

namespace kavelt {
namespace {

// kMain handlers run on the calling thread before command_dispatch() returns; kTask handlers run
// on the pool, which gives them a stop token.
enum class Runs { kMain, kTask };

using Handler = CommandAnswer (*)(const CommandArgs& args, std::stop_token stop);

// One row of kCommands. The name is compared exactly, and the handler is a plain function pointer
// so that the table can be constexpr.
struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// Quotes and escapes text as a JSON string. Invalid UTF-8 becomes U+FFFD, where the default
// handler would throw out of the command.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandAnswer null_answer() { return CommandAnswer::value("null"); }

// Carries a failed decode over into an answer. The Result must hold an error, so handlers test it
// before calling this.
template <class T>
CommandAnswer refuse(const Result<T>& r) {
  return CommandAnswer::error(r.error());
}

// Keeps three outcomes apart for the page: a store failure is an error, an absent entry is null,
// and a found one is a JSON string.
CommandAnswer answer_text(const Result<std::optional<std::string>>& loaded) {
  if (!loaded) return CommandAnswer::error(loaded.error());
  return loaded.value() ? CommandAnswer::value(json_string(*loaded.value())) : null_answer();
}

CommandAnswer answer_unit(const Result<Unit>& done) {
  return done ? null_answer() : CommandAnswer::error(done.error());
}

// Asks the provider on each call instead of keeping the reference, so a backend put in place
// before the first command is the one used.
cred::CredentialBackend& credentials() { return core_services().credentials(); }

CommandAnswer token_load(const CommandArgs& a, std::stop_token) {
  auto account = a.string("account");
  if (!account) return refuse(account);
  return answer_text(keyring_load(credentials(), account.value()));
}

CommandAnswer token_store(const CommandArgs& a, std::stop_token) {
  auto account = a.string("account");
  if (!account) return refuse(account);
  auto secret = a.string("secret");
  if (!secret) return refuse(secret);
  auto done = keyring_store(credentials(), account.value(), secret.value());
  // Comes after the store call, which still needs the text, and before the return, so the local
  // copy is overwritten whether storing worked or not.
  cred::wipe_memory(secret.value().data(), secret.value().size());
  return answer_unit(done);
}

CommandAnswer token_clear(const CommandArgs& a, std::stop_token) {
  auto account = a.string("account");
  if (!account) return refuse(account);
  return answer_unit(keyring_clear(credentials(), account.value()));
}

// Reads the same fixed account that llm_generate() uses. The page gets the stored text as one JSON
// string and has to parse it itself.
CommandAnswer llm_config_get(const CommandArgs&, std::stop_token) {
  return answer_text(keyring_load(credentials(), "llm-config"));
}

CommandAnswer llm_config_set(const CommandArgs& a, std::stop_token) {
  auto config = a.string("config");
  if (!config) return refuse(config);
  // The text is not parsed here; read_llm_config() does that when llm_generate() runs.
  return answer_unit(keyring_store(credentials(), "llm-config", config.value()));
}

CommandAnswer get_endpoints_command(const CommandArgs&, std::stop_token) {
  // to_json() already gives JSON text, so it must not go through json_string(), which would quote
  // it again.
  return CommandAnswer::value(get_endpoints().to_json());
}

// The first argument that fails to decode ends the call before a request is made. Method and path
// are required, while body and token may be missing or null. take() moves the values out, so the
// Results are not to be read after it.
CommandAnswer api_request_command(const CommandArgs& a, std::stop_token stop) {
  ApiRequestArgs args;
  auto method = a.string("method");
  if (!method) return refuse(method);
  auto path = a.string("path");
  if (!path) return refuse(path);
  auto body = a.optional_string("body");
  if (!body) return refuse(body);
  auto token = a.optional_string("token");
  if (!token) return refuse(token);
  args = {method.take(), path.take(), body.take(), token.take()};
  auto reply = api_request(args, core_services().http_client, std::move(stop));
  return reply ? CommandAnswer::value(reply.value().to_json()) : CommandAnswer::error(reply.error());
}

// All four arguments are required, the token included, unlike in api_request_command().
CommandAnswer upload_avatar_command(const CommandArgs& a, std::stop_token stop) {
  auto bytes = a.string("bytesBase64");
  if (!bytes) return refuse(bytes);
  auto filename = a.string("filename");
  if (!filename) return refuse(filename);
  auto mime = a.string("mime");
  if (!mime) return refuse(mime);
  auto token = a.string("token");
  if (!token) return refuse(token);
  AvatarArgs args{bytes.take(), filename.take(), mime.take(), token.take()};
  auto reply = upload_avatar(args, core_services().http_client, std::move(stop));
  return reply ? CommandAnswer::value(reply.value().to_json()) : CommandAnswer::error(reply.error());
}

CommandAnswer agent_generate_command(const CommandArgs& a, std::stop_token stop) {
  auto url = a.string("url");
  if (!url) return refuse(url);
  auto body = a.string("body");
  if (!body) return refuse(body);
  auto text = agent_generate({url.take(), body.take()}, core_services(), std::move(stop));
  // The reply body travels as a JSON string even when it is JSON itself, so the page must parse it
  // once more.
  return text ? CommandAnswer::value(json_string(text.value())) : CommandAnswer::error(text.error());
}

CommandAnswer llm_generate_command(const CommandArgs& a, std::stop_token stop) {
  auto system = a.string("system");
  if (!system) return refuse(system);
  auto prompt = a.string("prompt");
  if (!prompt) return refuse(prompt);
  // Must be a JSON boolean: 1 or "true" in quotes is refused as an invalid type.
  auto platform = a.boolean("usePlatformKey");
  if (!platform) return refuse(platform);
  auto text =
      llm_generate({system.take(), prompt.take(), platform.value()}, core_services(), std::move(stop));
  return text ? CommandAnswer::value(json_string(text.value())) : CommandAnswer::error(text.error());
}

CommandAnswer local_push_start_command(const CommandArgs& a, std::stop_token stop) {
  LocalPushRequest request;
  auto target = a.string("target");
  if (!target) return refuse(target);
  auto width = a.u32("width");
  if (!width) return refuse(width);
  auto height = a.u32("height");
  if (!height) return refuse(height);
  auto fps = a.u32("fps");
  if (!fps) return refuse(fps);
  // The decoder has only made sure that the three numbers fit 32 bits; zero passes this point. On
  // success the port is answered as a bare JSON number.
  request = {target.take(), width.value(), height.value(), fps.value()};
  auto port = local_push_start(request, std::move(stop));
  return port ? CommandAnswer::value(std::to_string(port.value())) : CommandAnswer::error(port.error());
}

// Runs on the calling thread while local_push_start runs on a worker, so the teardown can be
// called while a start is still in progress.
CommandAnswer local_push_stop(const CommandArgs&, std::stop_token) {
  local_push_teardown();
  return null_answer();
}

CommandAnswer local_push_status_command(const CommandArgs&, std::stop_token) {
  return CommandAnswer::value(json_string(local_push_status()));
}

// Serves both capture_start and capture_audio_start. The window id is decoded first, so a bad
// argument gets its own refusal text and not the one for unsupported capture.
CommandAnswer capture_start(const CommandArgs& a, std::stop_token) {
  auto window = a.u32("windowId");
  if (!window) return refuse(window);
  return CommandAnswer::error(kNativeCaptureUnsupported);
}

CommandAnswer capture_unsupported(const CommandArgs&, std::stop_token) {
  return CommandAnswer::error(kNativeCaptureUnsupported);
}

// Answers the two capture stop commands. The matching start commands always fail here, so there is
// nothing to stop and the page can call these at any time.
CommandAnswer answer_null(const CommandArgs&, std::stop_token) { return null_answer(); }

CommandAnswer answer_true(const CommandArgs&, std::stop_token) { return CommandAnswer::value("true"); }

CommandAnswer mac_only(const CommandArgs&, std::stop_token) { return CommandAnswer::error(kMacOnly); }

CommandAnswer user_data_load(const CommandArgs&, std::stop_token) {
  return CommandAnswer::value(core_services().user_data().load().to_json());
}

CommandAnswer user_data_write(const CommandArgs& a, std::stop_token) {
  // A null value arrives as an entry without text, which write() can tell from a name that was not
  // sent.
  auto changes = a.text_map("changes");
  if (!changes) return refuse(changes);
  return answer_unit(core_services().user_data().write(changes.value()));
}

CommandAnswer app_install_warning_command(const CommandArgs&, std::stop_token) {
  auto warning = app_install_warning();
  return warning ? CommandAnswer::value(json_string(*warning)) : null_answer();
}

// Set by the host before the first command; read on the UI thread only.
std::function<void()>& restart_handler() {
  // Built on first use and empty until set_restart_handler() fills it, which is what
  // app_restart_command() tests.
  static std::function<void()> handler;
  return handler;
}

CommandAnswer app_restart_command(const CommandArgs&, std::stop_token) {
  if (!restart_handler()) return CommandAnswer::error("无法重启：宿主尚未就绪");
  // Called before the answer is given, so the handler has to return for the page to get its null.
  restart_handler()();
  return null_answer();
}

// The size is part of the type: a 25th entry does not compile until the number is raised, and a
// removed one would leave a row with an empty name and a null handler unless it is lowered.
// Handlers that may wait on the network belong under kTask, since kMain ones hold up the calling
// thread.
constexpr std::array<Command, 24> kCommands{{
    {"token_load", Runs::kMain, &token_load},
    {"token_store", Runs::kMain, &token_store},
    {"token_clear", Runs::kMain, &token_clear},
    {"llm_config_get", Runs::kMain, &llm_config_get},
    {"llm_config_set", Runs::kMain, &llm_config_set},
    {"get_endpoints", Runs::kMain, &get_endpoints_command},
    {"api_request", Runs::kTask, &api_request_command},
    {"upload_avatar", Runs::kTask, &upload_avatar_command},
    {"agent_generate", Runs::kTask, &agent_generate_command},
    {"llm_generate", Runs::kTask, &llm_generate_command},
    {"local_push_start", Runs::kTask, &local_push_start_command},
    {"local_push_stop", Runs::kMain, &local_push_stop},
    {"local_push_status", Runs::kMain, &local_push_status_command},
    {"capture_start", Runs::kMain, &capture_start},
    {"capture_stop", Runs::kMain, &answer_null},
    {"capture_audio_start", Runs::kMain, &capture_start},
    {"capture_audio_stop", Runs::kMain, &answer_null},
    {"capture_list_windows", Runs::kMain, &capture_unsupported},
    {"capture_permission_recheck", Runs::kMain, &answer_true},
    {"relaunch_chrome_antithrottle", Runs::kMain, &mac_only},
    {"app_install_warning", Runs::kMain, &app_install_warning_command},
    {"app_restart", Runs::kMain, &app_restart_command},
    {"user_data_load", Runs::kMain, &user_data_load},
    {"user_data_write", Runs::kTask, &user_data_write},
}};

// Owns the workers of the task commands; joined by command_shutdown().
TaskPool& task_pool() {
  // Created on first use. command_shutdown() comes through here too, so it builds the pool even if
  // no task command ever ran.
  static TaskPool pool;
  return pool;
}

}  // namespace

void command_dispatch(const std::string& name, const std::string& args_json, CommandReply reply) {
  const Command* found = nullptr;
  // The walk does not stop at a match, so if a name stood in the table twice the later row would
  // win.
  for (const auto& c : kCommands) {
    if (c.name == name) found = &c;
  }
  if (!found) {
    reply(CommandAnswer::error("Command " + name + " not found"));
    return;
  }
  if (found->runs == Runs::kMain) {
    // The empty braces make a stop token without a stop source, so a kMain handler can never be
    // asked to stop. The reply is called inside this call.
    reply(found->handler(CommandArgs(name, args_json), {}));
    return;
  }
  // Decoding happens inside the task, like every other step of it.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  // The reply is shared because it is needed in two places: inside the task, and below if the pool
  // does not accept it. Name and arguments are copied since the caller's references may end before
  // the task runs; the row pointer stays good because kCommands has static storage.
  const bool started = task_pool().submit([found, name, args_json, shared_reply](std::stop_token stop) {
    (*shared_reply)(found->handler(CommandArgs(name, args_json), std::move(stop)));
  });
  // Relies on a task that was not accepted never running, so this is then the only answer.
  if (!started) (*shared_reply)(CommandAnswer::error("应用正在退出"));
}

void command_shutdown() { task_pool().shutdown(); }

// Replaces any earlier handler; passing an empty function makes app_restart fail again.
void set_restart_handler(std::function<void()> handler) { restart_handler() = std::move(handler); }

}  // namespace kavelt
