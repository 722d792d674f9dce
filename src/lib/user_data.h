// The durable copy of what the user keeps in the page (kept articles, radar
// rules, pins, choices): one file in the application's data folder, replaced
// whole on every change. The web engine's own store commits late and drops
// itself when it finds itself damaged or the disk full; the page restores
// from this copy at start.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "result.h"

namespace kavelt {

inline constexpr const char* kUserDataFile = "user-data.json";

struct UserDataSnapshot {
  // Nothing when there is no copy yet: the page makes the first one.
  std::optional<std::map<std::string, std::string>> entries;
  // A copy was there but could not be read; it was moved aside.
  bool damaged = false;
  // Why the folder cannot keep anything, in the user's words.
  std::optional<std::string> problem;

  std::string to_json() const;
};

using UserDataChanges = std::map<std::string, std::optional<std::string>>;

class UserDataStore {
 public:
  // `folder` is the application's data folder; nothing when it is unknown.
  explicit UserDataStore(std::optional<std::filesystem::path> folder);

  UserDataSnapshot load();
  // Each change sets a key's text, or removes the key when it holds nothing.
  // Answers once the new copy is on disk.
  Result<Unit> write(const UserDataChanges& changes);

 private:
  std::optional<std::string> folder_problem() const;
  UserDataSnapshot read_copy();

  const std::optional<std::filesystem::path> folder_;
  // Guards entries_ and loaded_, and keeps one writer at a time on the file.
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  bool loaded_ = false;
};

}  // namespace kavelt
