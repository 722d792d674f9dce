/*
 * Registers the handlers a page reaches by command name, for events, windows, opening links and
 * the version. A handler that takes arguments checks them first and answers an error when one does
 * not fit; otherwise it acts, mostly through the window registry, and replies with JSON text. The
 * argument helpers return a Result, and the handler wraps its error text as the answer. Handlers
 * hold the registry by reference, so it must outlive the router's use of them, while new windows
 * come from the factory the owner passes in.
 */
#include "frameworkcommands.h"

#include <QDesktopServices>
#include <QUrl>

#include "appwindow.h"
#include "capability.h"
#include "commandrouter.h"
#include "windowregistry.h"

using kavelt::CommandAnswer;
using nlohmann::json;
using Call = CommandRouter::Call;

namespace {

// The answer of commands that have nothing to return. Answers carry JSON text, so this is the JSON
// literal null and not an empty answer.
const CommandAnswer kNull = CommandAnswer::value("null");

// A string argument, or an error answer naming it.
kavelt::Result<std::string> stringArg(const Call& call, const json& args, const char* key) {
  // On JSON that is not an object, find() gives end(), so a call with a bare number or array as
  // its arguments ends in the same error as a missing key.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return kavelt::fail(invalidArgs(call.cmd, key, "expected a string").payload);
  // invalidArgs builds a whole answer, but only its payload text fits the Result's error; the
  // handlers turn that text back into an error answer.
  return it->get<std::string>();
}

// The window a window command acts on: `label` when given, else the caller.
kavelt::Result<AppWindow*> targetWindow(const Call& call, const json& args, const WindowRegistry& registry) {
  // An explicit null counts as not given, so `{"label": null}` still means the caller's own
  // window. A label of another type is refused instead of falling back, which would act on the
  // wrong window.
  QString label = call.label;
  if (auto it = args.find("label"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return kavelt::fail(invalidArgs(call.cmd, "label", "expected a string").payload);
    label = QString::fromStdString(it->get<std::string>());
  }
  // The pointer is looked up anew for each command, so a handler uses it at once and does not keep
  // it.
  if (AppWindow* window = registry.window(label)) return window;
  return kavelt::fail("window `" + label.toStdString() + "` not found");
}

// Event names follow the same character rule as window labels: `push:done` passes, while `push
// done` and an empty name are refused before the registry sees them.
kavelt::Result<QString> eventArg(const Call& call, const json& args) {
  auto name = stringArg(call, args, "event");
  if (!name) return kavelt::fail(name.error());
  if (!isValidLabel(name.value()))
    return kavelt::fail(invalidArgs(call.cmd, "event",
                                    "Event name must include only alphanumeric characters, `-`, "
                                    "`/`, `:` and `_`.")
                            .payload);
  return QString::fromStdString(name.value());
}

// Window commands that act on one window and answer null.
CommandRouter::Handler windowAction(WindowRegistry& registry,
                                    std::function<void(AppWindow*, const json&)> action) {
  // The action is copied into the handler, but the registry is only referenced. The action runs
  // before the reply, so one that would destroy the window must queue its work, as the close
  // command does.
  return [&registry, action](const Call& call, const json& args, kavelt::CommandReply reply) {
    auto window = targetWindow(call, args, registry);
    if (!window) return reply(CommandAnswer::error(window.error()));
    action(window.value(), args);
    reply(kNull);
  };
}

void installEventCommands(CommandRouter& router, WindowRegistry& registry) {
  router.setFrameworkCommand(
      "plugin:event|listen", [&registry](const Call& call, const json& args, kavelt::CommandReply reply) {
        auto event = eventArg(call, args);
        if (!event) return reply(CommandAnswer::error(event.error()));
        // The listener's number as decimal text is already valid JSON. The page passes it back as
        // `eventId` to unlisten.
        reply(CommandAnswer::value(std::to_string(registry.listen(call.label, event.value()))));
      });
  router.setFrameworkCommand("plugin:event|unlisten",
                             [&registry](const Call& call, const json& args, kavelt::CommandReply reply) {
                               auto event = eventArg(call, args);
                               if (!event) return reply(CommandAnswer::error(event.error()));
                               auto id = args.find("eventId");
                               // Tests how the number is stored, not its value: 3 is accepted, but
                               // 3.0 is parsed as a floating-point number and refused.
                               if (id == args.end() || !id->is_number_integer())
                                 return reply(invalidArgs(call.cmd, "eventId", "expected an integer"));
                               registry.unlisten(call.label, event.value(), id->get<int>());
                               reply(kNull);
                             });
  // Makes the handler for both emit commands. The flag is fixed at registration: emit leaves
  // `target` unset in the broadcast, and emit_to has to fill it from the arguments first.
  auto emitter = [&registry](bool targeted) {
    return [&registry, targeted](const Call& call, const json& args, kavelt::CommandReply reply) {
      auto event = eventArg(call, args);
      if (!event) return reply(CommandAnswer::error(event.error()));
      std::optional<QString> target;
      if (targeted) {
        // A bare label, or the framework's {kind, label} target object.
        auto t = args.find("target");
        if (t != args.end() && t->is_object()) t = t->find("label");
        if (t == args.end() || !t->is_string())
          return reply(invalidArgs(call.cmd, "target", "expected a window label"));
        target = QString::fromStdString(t->get<std::string>());
      }
      const auto payload = args.find("payload");
      // A missing payload is sent as null. Anything else is written back as JSON text, so the
      // string `hi` goes out with its quotes and the receiver can parse it again.
      const std::string payloadJson = payload == args.end() ? "null" : payload->dump();
      registry.broadcast(call.label, event.value(), QString::fromStdString(payloadJson), target);
      reply(kNull);
    };
  };
  router.setFrameworkCommand("plugin:event|emit", emitter(false));
  router.setFrameworkCommand("plugin:event|emit_to", emitter(true));
}

void installWindowCommands(CommandRouter& router, WindowRegistry& registry, WindowFactory createWindow) {
  router.setFrameworkCommand("plugin:window|get_all_windows",
                             [&registry](const Call&, const json&, kavelt::CommandReply reply) {
                               // Answers with the labels alone, for example `["main","radar"]`;
                               // the page addresses a window by label in its later commands.
                               json labels = json::array();
                               for (const QString& label : registry.labels())
                                 labels.push_back(label.toStdString());
                               reply(CommandAnswer::value(labels.dump()));
                             });
  router.setFrameworkCommand(
      "plugin:window|title", [&registry](const Call& call, const json& args, kavelt::CommandReply reply) {
        auto window = targetWindow(call, args, registry);
        if (!window) return reply(CommandAnswer::error(window.error()));
        // Passing the title through json adds the quotes and escapes it, so a title with a quote
        // or backslash in it still gives valid JSON.
        reply(CommandAnswer::value(json(window.value()->windowTitle().toStdString()).dump()));
      });
  // Closing is a request to the event loop, so the caller's own window can
  // still be answered before it goes.
  router.setFrameworkCommand("plugin:window|close", windowAction(registry, [](AppWindow* w, const json&) {
                               // The window is also the context object of the queued call, so Qt
                               // drops the call if the window is deleted before the loop gets to
                               // it.
                               QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
                             }));
  router.setFrameworkCommand("plugin:window|set_focus",
                             windowAction(registry, [](AppWindow* w, const json&) { w->bringToFront(); }));
  router.setFrameworkCommand("plugin:window|internal_toggle_maximize",
                             windowAction(registry, [](AppWindow* w, const json&) { w->toggleMaximize(); }));
  router.setFrameworkCommand("plugin:window|start_dragging",
                             [&registry](const Call& call, const json& args, kavelt::CommandReply reply) {
                               auto window = targetWindow(call, args, registry);
                               if (!window) return reply(CommandAnswer::error(window.error()));
                               // Refused by the system when no button is held; nothing to report.
                               window.value()->startDragging();
                               reply(kNull);
                             });
  router.setFrameworkCommand("plugin:window|set_always_on_top",
                             [&registry](const Call& call, const json& args, kavelt::CommandReply reply) {
                               // The value is checked before the window is looked up, so a call
                               // with both wrong reports the value.
                               auto value = args.find("value");
                               if (value == args.end() || !value->is_boolean())
                                 return reply(invalidArgs(call.cmd, "value", "expected a boolean"));
                               auto window = targetWindow(call, args, registry);
                               if (!window) return reply(CommandAnswer::error(window.error()));
                               window.value()->setAlwaysOnTop(value->get<bool>());
                               reply(kNull);
                             });
  router.setFrameworkCommand(
      "plugin:webview|create_webview_window",
      [&registry, createWindow](const Call& call, const json& args, kavelt::CommandReply reply) {
        auto options = args.find("options");
        if (options == args.end()) return reply(invalidArgs(call.cmd, "options", "missing"));
        // Parsing covers types, ranges and size only. The label's characters, duplicate labels and
        // the page's origin are left to the factory, whose refusal becomes the error answer below.
        auto parsed = WindowOptions::fromJson(*options);
        if (!parsed) return reply(invalidArgs(call.cmd, "options", parsed.error()));
        auto created = createWindow(parsed.value());
        // The page gets null and not a handle; it already knows the label it chose.
        reply(created ? kNull : CommandAnswer::error(created.error()));
      });
}

}  // namespace

// Everything is registered before this returns, and the factory is kept in a handler, so whatever
// the factory refers to must live as long as the router may call it.
void installFrameworkCommands(CommandRouter& router, WindowRegistry& registry, WindowFactory createWindow,
                              std::string version) {
  // The version is turned into JSON text once, here, and the handler owns that text: 1.2.0 is kept
  // as `"1.2.0"`, quotes included.
  router.setFrameworkCommand("plugin:app|version", [version = json(std::move(version)).dump()](
                                                       const Call&, const json&, kavelt::CommandReply reply) {
    reply(CommandAnswer::value(version));
  });
  installEventCommands(router, registry);
  installWindowCommands(router, registry, std::move(createWindow));
}

void installOpenerCommand(CommandRouter& router) {
  // The capability's opener scope decides; the system's default handler
  // opens what it allows.
  router.setFrameworkCommand(
      "plugin:opener|open_url", [](const Call& call, const json& args, kavelt::CommandReply reply) {
        // The order matters: the scope has to decide before the URL reaches the system. StrictMode
        // then makes a malformed URL invalid, where Qt's tolerant mode would repair it into a text
        // the scope did not see.
        auto url = stringArg(call, args, "url");
        if (!url) return reply(CommandAnswer::error(url.error()));
        if (auto refusal = kavelt::config::opener_refusal(url.value()))
          return reply(CommandAnswer::error(*refusal));
        // A system without a handler for the URL opens nothing; say so
        // rather than report it opened.
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url.value()), QUrl::StrictMode)))
          return reply(CommandAnswer::error("Failed to open url " + url.value()));
        reply(kNull);
      });
}
