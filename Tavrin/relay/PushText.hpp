// PushText: what a push notification for a session says, and its sealing for one phone. The
// kind follows the session's status change; the body names the tool a permission request is
// for, or the session's last message; the sealed text is opened only by the phone it is for.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/NotifyKind.hpp"
#include "Ossel/transport/PushContent.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The push a status change calls for; none when the status did not change, for idle and
// running, and for waitingInput right after done (the agent's prompt after it finished).
std::optional<ossel::NotifyKind> pushKind(const ossel::AgentSession& session,
                                          const std::optional<ossel::AgentSession>& previous);

// The body of a push of that kind; `tool` and `summary` are the pending request's, when there is
// one that is not a plan approval.
std::string pushBody(const ossel::AgentSession& session, ossel::NotifyKind kind,
                     std::optional<std::string_view> tool, std::optional<std::string_view> summary);

// The content sealed with the key of this computer and one phone; none when the phone's key is
// no X25519 key or the content does not fit.
std::optional<std::string> sealPush(ossel::ByteView deviceKey, const ossel::PrivateKey& desktopKey,
                                    std::string_view pairId, const ossel::PushContent& content);

} // namespace tavrin
