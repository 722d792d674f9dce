// The updater as the page drives it: a check hands out a resource id for
// the update it found, the download names that id, and the page closes ids
// it no longer needs. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "result.h"
#include "update/updater.h"

namespace kavelt::update {

class UpdateService {
 public:
  explicit UpdateService(UpdaterSettings settings, Transport transport = curl_transport());

  // JSON answer: null when there is no update, else {rid, currentVersion,
  // version, date, body}.
  Result<std::string> check(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {});

  // `progress` gets each event's JSON payload ({event: "Started", ...}).
  Result<Unit> download_and_install(uint32_t rid, const std::function<void(const std::string&)>& progress,
                                    std::stop_token stop = {});

  Result<Unit> close(uint32_t rid);

 private:
  Updater updater_;
  std::mutex mutex_;  // guards handles_ and next_rid_
  std::map<uint32_t, UpdateInfo> handles_;
  uint32_t next_rid_ = 1;
};

}  // namespace kavelt::update
