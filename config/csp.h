// The content-security policy of the page: one line, directives separated by
// "; ", each directive's name and sources separated by single spaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "maker_hosts.h"

namespace kavelt::config {

std::string build_csp(const MakerHosts& hosts);

// Appends sources to one directive of a policy line. A directive that the
// policy lacks is added at the end.
std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources);

}  // namespace kavelt::config
