/*
 * Runs update checks and installs on a small thread pool and answers the page when they finish.
 * Arguments are checked before anything is queued, so a bad call is answered at once. A task
 * captures this object, the reply and a stop token, and calls the shared update service; an
 * install also posts its progress back to this object's thread. The destructor requests the stop
 * and then drains the pool, which keeps those captures valid.
 */
#include "updatercommands.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "commandrouter.h"
#include "windowregistry.h"

using kavelt::CommandAnswer;
using nlohmann::json;
using Call = CommandRouter::Call;

namespace {

// Has only characters that isValidLabel accepts, so a page can subscribe to it with the ordinary
// listen command; a space or a dot in it would make that fail.
const QString kProgressEvent = QStringLiteral("kavelt://updater-progress");

std::optional<uint32_t> ridArg(const json& args) {
  auto it = args.find("rid");
  // Accepts 7 but refuses -1 and 7.0. The range is checked on 64 bits before narrowing; otherwise
  // 4294967296 would wrap to 0 and name another resource.
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<uint32_t>();
}

CommandAnswer toAnswer(const kavelt::Result<kavelt::Unit>& done) {
  return done ? CommandAnswer::value("null") : CommandAnswer::error(done.error());
}

}  // namespace

UpdaterCommands::UpdaterCommands(kavelt::update::UpdaterSettings settings, WindowRegistry& registry,
                                 QObject* parent)
    : QObject(parent), m_service(std::move(settings)), m_registry(registry) {
  // Two tasks may run side by side, such as a check during a download; a third waits in the pool's
  // queue.
  m_pool.setMaxThreadCount(2);
}

UpdaterCommands::~UpdaterCommands() {
  // The stop has to come first, or the wait would last until a running download had finished by
  // itself. Waiting here, before the members are destroyed, matters because tasks still use the
  // service.
  m_stop.request_stop();
  m_pool.waitForDone();
}

void UpdaterCommands::install(CommandRouter& router) {
  router.setFrameworkCommand(
      "plugin:updater|check", [this](const Call& call, const json& args, kavelt::CommandReply reply) {
        std::optional<std::chrono::milliseconds> timeout;
        if (auto t = args.find("timeout"); t != args.end() && !t->is_null()) {
          if (!t->is_number() || t->get<double>() < 0)
            return reply(invalidArgs(call.cmd, "timeout", "expected a number of milliseconds"));
          // Fractions are cut off, so 1500.9 becomes 1500 ms. With no timeout given, or null, the
          // optional stays empty and the service is told so.
          timeout = std::chrono::milliseconds(static_cast<long long>(t->get<double>()));
        }
        m_pool.start([this, timeout, reply, stop = m_stop.get_token()] {
          auto found = m_service.check(timeout, stop);
          reply(found ? CommandAnswer::value(found.value()) : CommandAnswer::error(found.error()));
        });
      });

  router.setFrameworkCommand("plugin:updater|download_and_install",
                             [this](const Call& call, const json& args, kavelt::CommandReply reply) {
                               auto rid = ridArg(args);
                               if (!rid) return reply(invalidArgs(call.cmd, "rid", "expected a resource id"));
                               const QString label = call.label;
                               m_pool.start([this, rid = *rid, label, reply, stop = m_stop.get_token()] {
                                 // Progress goes out through the UI thread in the order it was
                                 // posted, so every event reaches the page before the answer does.
                                 auto progress = [this, label](const std::string& payload) {
                                   QMetaObject::invokeMethod(
                                       this,
                                       [this, label, payload = QString::fromStdString(payload)] {
                                         // The caller's label is both source and target, so other
                                         // windows are not addressed.
                                         m_registry.broadcast(label, kProgressEvent, payload, label);
                                       },
                                       Qt::QueuedConnection);
                                 };
                                 reply(toAnswer(m_service.download_and_install(rid, progress, stop)));
                               });
                             });

  router.setFrameworkCommand("plugin:resources|close",
                             [this](const Call& call, const json& args, kavelt::CommandReply reply) {
                               auto rid = ridArg(args);
                               if (!rid) return reply(invalidArgs(call.cmd, "rid", "expected a resource id"));
                               // Runs directly in the handler and not on the pool, so its answer
                               // does not wait behind a running check or download.
                               reply(toAnswer(m_service.close(*rid)));
                             });
}
