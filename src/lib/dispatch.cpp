#include "command.h"

namespace kavelt {

void command_dispatch(const std::string& name, const std::string&, CommandReply reply) {
  reply(CommandAnswer::error("Command " + name + " not found"));
}

void command_shutdown() {}

}  // namespace kavelt
