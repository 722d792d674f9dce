// Starts "sleep 30" through the process layer from a thread that ends at
// once, writes the sleep's pid to standard error and waits to be killed.
// The test that runs it kills it outright and then looks for the sleep.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "platform_process.h"

int main() {
  using kavelt::localpush::StreamMode;
  std::optional<kavelt::localpush::SpawnedProcess> kept;
  std::thread([&] {
    auto p = kavelt::localpush::process_spawn(
        {"sleep", {"30"}, StreamMode::kNull, StreamMode::kNull, StreamMode::kNull});
    if (p) kept = std::move(p.value());
  }).join();
  if (!kept) return 1;
  std::fprintf(stderr, "%d\n", static_cast<int>(kept->child.pid()));
  std::fflush(stderr);
  for (;;) ::pause();
}
