/*
 * Keeps found updates in a map under numeric ids, so that the page passes back an id instead of
 * the update's data. A check stores its result and answers JSON, a download looks the id up, and a
 * close removes it. The mutex covers just the map and the counter, not the network work.
 */
#include "update/update_service.h"

#include <utility>

namespace kavelt::update {
namespace {

std::string invalid_rid(uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

}  // namespace

UpdateService::UpdateService(UpdaterSettings settings, Transport transport)
    : updater_(std::move(settings), std::move(transport)) {}

Result<std::string> UpdateService::check(std::optional<std::chrono::milliseconds> timeout,
                                         std::stop_token stop) {
  auto found = updater_.check(timeout, std::move(stop));
  if (!found) return fail(found.error());
  if (!found.value()) return std::string("null");
  std::lock_guard lock(mutex_);
  uint32_t rid = next_rid_++;
  auto [it, _] = handles_.emplace(rid, std::move(*found.value()));
  // Still under the lock, because it->second refers into the map and another thread could close
  // the id.
  return update_info_json(it->second, rid);
}

Result<Unit> UpdateService::download_and_install(uint32_t rid,
                                                 const std::function<void(const std::string&)>& progress,
                                                 std::stop_token stop) {
  std::optional<UpdateInfo> update;
  {
    std::lock_guard lock(mutex_);
    // Takes a copy, so closing the id during the download does not disturb it. The entry stays,
    // and the same id can be tried again.
    if (auto it = handles_.find(rid); it != handles_.end()) update = it->second;
  }
  if (!update) return fail(invalid_rid(rid));
  return updater_.download_and_install(
      *update,
      [&](const DownloadEvent& event) {
        if (progress) progress(download_event_json(event));
      },
      std::move(stop));
}

Result<Unit> UpdateService::close(uint32_t rid) {
  std::lock_guard lock(mutex_);
  if (handles_.erase(rid) == 0) return fail(invalid_rid(rid));
  return Unit{};
}

}  // namespace kavelt::update
