// Runs one shell command through the command layer and prints "OK <json>"
// or "ERR <text>"; the exit status is 0 and 1 respectively.
#include <cstdio>
#include <future>
#include <string>

#include "command.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: shell-invoke NAME ['JSON']\n");
    return 2;
  }
  std::promise<kavelt::CommandAnswer> answered;
  auto answer = answered.get_future();
  kavelt::command_dispatch(argv[1], argc == 3 ? argv[2] : "{}",
                           [&answered](kavelt::CommandAnswer a) { answered.set_value(std::move(a)); });
  const kavelt::CommandAnswer a = answer.get();
  kavelt::command_shutdown();
  std::printf("%s %s\n", a.ok ? "OK" : "ERR", a.payload.c_str());
  return a.ok ? 0 : 1;
}
