// The drain thread of a push session: reads and discards ffmpeg's error
// output for as long as ffmpeg holds its end, so that ffmpeg never stalls
// on a full pipe.
#pragma once

#include "unique_fd.h"

namespace kavelt::localpush {

// Reads until the end of the pipe or a read failure, then closes it.
void pipe_drain_run(UniqueFd error_pipe);

// Thread entry: runs pipe_drain_run and keeps any failure inside the thread.
void pipe_drain_thread_main(UniqueFd error_pipe);

}  // namespace kavelt::localpush
