/*
 * Never holds a session: starts fail, status stays idle, teardown does nothing.
 */
#include "local_push.h"

namespace kavelt {

Result<uint16_t> local_push_start(const LocalPushRequest&) { return fail("本地推流尚未构建"); }

std::string local_push_status() { return "idle"; }

void local_push_teardown() {}

}  // namespace kavelt
