/*
 * Keeps a map of keys to texts in memory and mirrors it in one JSON file. Loading probes the
 * folder, then reads the file afresh; writing merges the changes into the map last read or saved,
 * replaces the file and adopts the merged map once that succeeded. Both hold the mutex throughout,
 * and read_copy relies on its caller for that. Folder trouble travels inside the snapshot, a
 * failed save in the Result.
 */
#include "user_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"

namespace kavelt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Counted in bytes, not characters: a key of Chinese characters at three UTF-8 bytes each can have
// 42 of them.
constexpr size_t kMaxKeyLength = 128;

std::string shown(const fs::path& folder) { return "「" + folder.string() + "」"; }

std::string failure_text(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return "无法保存到本机：磁盘空间不足";
    case EROFS:
    case EACCES:
    case EPERM:
      return "无法保存到本机：数据文件夹不可写";
    case ENOTDIR:
    case EEXIST:
      return "无法保存到本机：数据文件夹不是文件夹";
    default:
      return std::string("无法保存到本机：") + std::strerror(code);
  }
}

// All or nothing: a single value that is not a string rejects the whole copy, so no partly read
// map is passed on.
std::optional<std::map<std::string, std::string>> parse_copy(const std::string& text) {
  // With exceptions switched off, malformed text yields a discarded value, which fails the object
  // test below.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto found = doc.find("entries");
  if (found == doc.end() || !found->is_object()) return std::nullopt;
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : found->items()) {
    if (!value.is_string()) return std::nullopt;
    entries.emplace(key, value.get<std::string>());
  }
  return entries;
}

}  // namespace

std::string UserDataSnapshot::to_json() const {
  json out = json::object();
  // null means there is no usable copy, while an existing copy without keys gives {}.
  out["entries"] = entries ? json(*entries) : json(nullptr);
  out["damaged"] = damaged;
  out["problem"] = problem ? json(*problem) : json(nullptr);
  // Invalid UTF-8 in a text is replaced, since the default handler would throw here.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

UserDataStore::UserDataStore(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<std::string> UserDataStore::folder_problem() const {
  if (!folder_) return "找不到数据文件夹（未设置 HOME），本次的设置和稿件无法保存到本机";
  const fs::path& folder = *folder_;
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status))
    return "数据文件夹" + shown(folder) + "不是文件夹，本次的设置和稿件无法保存到本机";
  // create_directories also returns false when it had nothing to create, so the error code has to
  // confirm a failure.
  if (!fs::exists(status) && !fs::create_directories(folder, ec) && ec)
    return "无法创建数据文件夹" + shown(folder) + "，本次的设置和稿件无法保存到本机";
  // Permission bits say nothing for root or a read-only mount: only a
  // file actually made there shows that the folder takes writes.
  std::string probe = (folder / ".write-check-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    if (errno == EROFS || errno == EACCES || errno == EPERM)
      return "数据文件夹" + shown(folder) + "不可写，本次的设置和稿件无法保存到本机";
    return std::nullopt;  // a full disk: what is kept stays readable, a save says why it failed
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

UserDataSnapshot UserDataStore::read_copy() {
  UserDataSnapshot snapshot;
  // Reset first, so every early return leaves an empty map that counts as loaded and write() does
  // not read again.
  entries_.clear();
  loaded_ = true;
  if (!folder_) return snapshot;
  const fs::path file = *folder_ / kUserDataFile;
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as a copy that cannot be read and is
  // moved aside.
  if (!fs::exists(fs::symlink_status(file, ec))) return snapshot;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = in ? parse_copy(text.str()) : std::nullopt;
  if (!parsed) {
    // Kept for whoever can still read something in it; the next save
    // starts a new copy.
    snapshot.damaged = true;
    fs::rename(file, *folder_ / (std::string(kUserDataFile) + ".damaged"), ec);
    return snapshot;
  }
  entries_ = *parsed;
  snapshot.entries = std::move(parsed);
  return snapshot;
}

UserDataSnapshot UserDataStore::load() {
  std::lock_guard lock(mutex_);
  // A problem does not stop the reading: entries in a read-only folder still reach the page.
  auto problem = folder_problem();
  UserDataSnapshot snapshot = read_copy();
  snapshot.problem = std::move(problem);
  return snapshot;
}

Result<Unit> UserDataStore::write(const UserDataChanges& changes) {
  // All keys are checked before anything changes, so one bad key rejects the whole batch.
  for (const auto& [key, value] : changes) {
    if (key.empty() || key.size() > kMaxKeyLength) return fail("无法保存到本机：键名无效");
  }
  std::lock_guard lock(mutex_);
  if (!folder_) return fail("无法保存到本机：找不到数据文件夹");
  // Without this, a write before the first load() would replace the file with just its own changes
  // and lose the other keys.
  if (!loaded_) (void)read_copy();
  // Changes go into a copy, so a failed save leaves entries_ as it was.
  std::map<std::string, std::string> next = entries_;
  for (const auto& [key, value] : changes) {
    if (value)
      next[key] = *value;
    else
      next.erase(key);
  }
  std::error_code ec;
  fs::create_directories(*folder_, ec);
  const json doc = {{"version", 1}, {"entries", next}};
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  if (const int code = replace_file(*folder_ / kUserDataFile, text); code != 0)
    return fail(failure_text(code));
  entries_ = std::move(next);
  return Unit{};
}

}  // namespace kavelt
