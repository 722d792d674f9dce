// A replacement for a file, written beside it and put in its place in one
// rename, so that the file is at every moment either the old or the new one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace kavelt::update {

class StagedFile {
 public:
  // Creates an empty private file in the target's directory. The target
  // must exist: its mode is what the replacement gets.
  static Result<StagedFile> create(const std::string& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();  // removes the staged file unless it was committed

  Result<Unit> write(std::string_view bytes);
  const std::string& path() const { return path_; }

  // Gives the staged file the target's mode, syncs it, renames it over the
  // target and syncs the directory.
  Result<Unit> commit();

 private:
  StagedFile(std::string target, std::string path, int fd, unsigned mode);
  std::string target_;
  std::string path_;
  int fd_ = -1;  // owned; -1 once closed
  unsigned mode_ = 0;
  bool committed_ = false;
};

// Removes the staged files that an install killed half-way left beside
// `target` (only a StagedFile's destructor removes its own). Call it only
// while no install of `target` can be running: at the start of the one
// running instance. Answers how many it removed.
size_t remove_stale_staged_files(const std::string& target);

}  // namespace kavelt::update
