// The shell's command surface as the host sees it: one entry point for every
// shell command the page invokes by name.
#pragma once

#include <functional>
#include <string>

namespace kavelt {

// One answer to the page: the JSON text of the result, or an error string.
struct CommandAnswer {
  bool ok = false;
  std::string payload;  // JSON text when ok, the error text otherwise

  static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
  static CommandAnswer error(std::string text) { return {false, std::move(text)}; }
};

using CommandReply = std::function<void(CommandAnswer)>;

// Runs on the UI thread. Synchronous commands answer before this returns;
// task commands answer later from a worker thread, so the reply callback must
// hop back to the UI thread itself. Every call is answered exactly once.
void command_dispatch(const std::string& name, const std::string& args_json, CommandReply reply);

// Asks running task commands to stop and waits for them; called once at exit.
void command_shutdown();

// The host's way of carrying out app_restart (start the executable again,
// then leave the event loop). Set once at start-up on the UI thread; until
// then app_restart fails.
void set_restart_handler(std::function<void()> handler);

}  // namespace kavelt
