/*
 * Takes a page's call through the capability check and on to the code that answers it. A refused
 * call ends there; a key without the framework prefix goes to the command core with its arguments
 * still as text, and a framework key is looked up in the handler table and gets parsed JSON. The
 * table is filled through setFrameworkCommand, and a key absent from it is answered as not
 * supported.
 */
#include "commandrouter.h"

#include "capability.h"
#include "windowregistry.h"

namespace {
constexpr std::string_view kFrameworkPrefix = "plugin:";
}

kavelt::CommandAnswer notSupported(const std::string& key) {
  return kavelt::CommandAnswer::error("Command " + key + " is not supported by this application");
}

kavelt::CommandAnswer invalidArgs(const std::string& command, const std::string& key,
                                  const std::string& detail) {
  return kavelt::CommandAnswer::error("invalid args `" + key + "` for command `" + command + "`: " + detail);
}

// The registry is borrowed, so it must outlive the router.
CommandRouter::CommandRouter(WindowRegistry* registry) : m_registry(registry) {}

void CommandRouter::setFrameworkCommand(const std::string& key, Handler handler) {
  m_framework[key] = std::move(handler);
}

void CommandRouter::forgetListeners(const QString& label) const { m_registry->forgetListeners(label); }

void CommandRouter::route(const Call& call, kavelt::CommandReply reply) const {
  if (auto refusal = kavelt::config::acl_refusal(call.label.toStdString(), call.cmd, call.localOrigin)) {
    reply(kavelt::CommandAnswer::error(*refusal));
    return;
  }
  if (!call.cmd.starts_with(kFrameworkPrefix)) {
    kavelt::command_dispatch(call.cmd, call.argsJson, std::move(reply));
    return;
  }
  auto handler = m_framework.find(call.cmd);
  if (handler == m_framework.end()) {
    reply(notSupported(call.cmd));
    return;
  }
  // With exceptions turned off, bad text yields a discarded value, which the next test catches
  // along with arrays and scalars such as [1] or 3.
  nlohmann::json args = nlohmann::json::parse(call.argsJson, nullptr, false);
  if (args.is_discarded() || !(args.is_object() || args.is_null())) {
    reply(
        kavelt::CommandAnswer::error("invalid args for command `" + call.cmd + "`: expected a JSON object"));
    return;
  }
  // A call without arguments arrives as null; handlers can count on an object.
  if (args.is_null()) args = nlohmann::json::object();
  try {
    // The reply is copied, not moved, so that the catch below can still use it.
    handler->second(call, args, reply);
  } catch (const std::exception& e) {
    // A handler that threw has not answered; nothing may cross this line.
    reply(kavelt::CommandAnswer::error("command `" + call.cmd + "` failed: " + e.what()));
  }
}
