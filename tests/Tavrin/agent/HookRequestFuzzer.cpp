// Fuzzes the hook server's request decoding with whatever a local client might send, and the
// decision line built from replacement input: nothing may crash, and what decodes must hold
// together.
#include "Tavrin/agent/HookServer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::agent;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto message = HookServer::decodeRequest(bytes)) {
    const auto& event = message->event;
    if (event.isQuestion() && !event.toolInput) std::abort();
    if (event.isPlanApproval() && !event.toolInput) std::abort();
    if (event.toolInput) {
      auto input = parseJSONValue(*event.toolInput);
      if (!input || !input->is_object()) std::abort();
    }
    if (event.permissionDetail && event.permissionDetail->isEmpty()) std::abort();
    if (event.questions && event.questions->empty()) std::abort();
  }
  auto line = HookDecision{ossel::PermissionDecision::allow, std::string(bytes)}.payload();
  auto reply = parseJSONValue(line);
  if (!reply || !reply->is_object() || (*reply)["decision"] != "allow") std::abort();
  return 0;
}
