// A small file replaced whole: written beside its place, flushed, then
// renamed over it, so that a kill, a power cut or a full disk leaves either
// the old or the new file, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavelt {

// Writes `bytes` to a private temporary file in `target`'s folder, syncs it,
// renames it onto `target` and syncs the folder. Mode 0600: what it holds is
// the user's own. Answers 0, or the system's error number of the step that
// failed; the old file, if any, is then untouched and no temporary is left.
int replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kavelt
