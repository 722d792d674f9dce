/*
 * Sends one POST per call through the shared HTTP client and turns the outcome into text or a
 * prefixed failure message. agent_generate() forwards the caller's body and hands back the reply
 * body. llm_generate() first loads the stored configuration, picks a key and builds a chat
 * request, then takes the answer out of the reply's JSON. In both, a missing client, a failed
 * transfer or a status of 400 and above ends the call early.
 */
#include "agent_commands.h"

#include <nlohmann/json.hpp>

#include "json_reader.h"
#include "keyring.h"
#include "llm_config.h"
#include "text_codec.h"
#include "url.h"

namespace kavelt {
namespace {

constexpr std::size_t kErrorBodyChars = 300;

// Only a prefix of the body, bounded by kErrorBodyChars, goes into the message, so a long error
// page stays short. A 502 reads "LLM HTTP 502: " and then the start of the body.
std::string http_error(const char* prefix, uint16_t status, const std::string& body) {
  return std::string(prefix) + std::to_string(status) + ": " +
         std::string(utf8_prefix(body, kErrorBodyChars));
}

}  // namespace

Result<std::string> agent_generate(const AgentArgs& args, const CoreServices& services, std::stop_token stop,
                                   std::chrono::milliseconds timeout) {
  auto client = services.http_client();
  if (!client) return fail("云 agent 请求: " + client.error());
  http::Request request;
  request.method = "POST";
  request.url = args.url;
  request.timeout = timeout;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = args.body;

  auto reply = client.value()->send(request, std::move(stop));
  if (!reply) {
    const auto& f = reply.failure();
    // The stage tells a transfer that failed while the body was being read from one that failed
    // before that.
    return fail((f.stage == http::Stage::kBody ? "云 agent 读取: " : "云 agent 请求: ") + f.text);
  }
  std::string body = utf8_lossy(reply.value().body);
  if (reply.value().status >= 400) return fail(http_error("云 agent HTTP ", reply.value().status, body));
  return body;
}

Result<std::string> llm_generate(const LlmArgs& args, const CoreServices& services, std::stop_token stop,
                                 std::chrono::milliseconds timeout) {
  auto stored = keyring_load(services.credentials(), "llm-config");
  if (!stored) return fail(stored.error());
  // Two layers: the Result fails when the store could not be read, while the optional inside is
  // empty when nothing is stored yet. Each gets its own message.
  if (!stored.value()) return fail("未配置模型：请在设置里填写 API 地址 / 模型 / Key");
  auto config = read_llm_config(*stored.value());
  if (!config) return fail("配置解析: " + config.error());
  const LlmConfig& c = config.value();

  // There is no fallback between the keys: if the chosen one is empty the call fails, even when
  // the other is set.
  const std::string& key = args.use_platform_key ? c.platform_key : c.user_key;
  if (key.empty()) {
    return fail(args.use_platform_key ? "平台模型 Key 未配置（设置 → 平台 Key）"
                                      : "请先在设置里填写你自己的模型 Key");
  }
  if (c.base_url.empty() || c.model.empty()) return fail("模型配置不完整（地址/模型）");

  // Keys sorted in byte order, as nlohmann's object keeps them.
  nlohmann::json body;
  // Sent only when switched on; otherwise the member is left out altogether.
  if (c.enable_search) body["enable_search"] = true;
  body["messages"] = nlohmann::json::array(
      {{{"content", args.system}, {"role", "system"}}, {{"content", args.prompt}, {"role", "user"}}});
  body["model"] = c.model;
  body["temperature"] = 0.7;

  auto client = services.http_client();
  if (!client) return fail("LLM 请求: " + client.error());
  http::Request request;
  request.method = "POST";
  request.url = join_base(c.base_url, "/chat/completions");
  request.timeout = timeout;
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.headers.push_back({"Content-Type", "application/json"});
  // With the replace handler, invalid UTF-8 in the texts becomes U+FFFD; the default handler would
  // throw from dump().
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto reply = client.value()->send(request, std::move(stop));
  if (!reply) {
    const auto& f = reply.failure();
    return fail((f.stage == http::Stage::kBody ? "LLM 读取: " : "LLM 请求: ") + f.text);
  }
  const std::string text = utf8_lossy(reply.value().body);
  if (reply.value().status >= 400) return fail(http_error("LLM HTTP ", reply.value().status, text));

  JsonReader reader(text);
  auto parsed = reader.read_document();
  if (!parsed) return fail("LLM 解析: " + parsed.error());
  const nlohmann::json& j = parsed.value();
  if (j.is_object()) {
    auto choices = j.find("choices");
    // Each level is checked for its kind before it is entered, since a successful status does not
    // promise this shape. {"choices":[]} or a null content falls through to the failure at the
    // end.
    if (choices != j.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto& first = (*choices)[0];
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto content = message->find("content");
        if (content != message->end() && content->is_string()) return content->get<std::string>();
      }
    }
  }
  return fail("LLM 无返回内容");
}

}  // namespace kavelt
