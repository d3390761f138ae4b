// The hook tool's input and socket plumbing: reading the hook input, connecting to the
// application's hook socket, writing the request and reading the decision line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skerrit {

// The longest request line written, line feed included; longer hook input is cut to fit.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// The most hook input read; an agent never hands a hook this much.
inline constexpr std::size_t kMaxInputBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyLineBytes = 1024 * 1024;
inline constexpr int kDecisionTimeoutSeconds = 295;
// How long an event that needs no answer waits for the desktop to take it, so that the
// agent's next hook cannot overtake it; a busy or stuck desktop never holds the agent longer.
inline constexpr int kEventTakenTimeoutSeconds = 5;
// Exclusive; the application refuses the same paths when it binds.
inline constexpr std::size_t kMaxSocketPathBytes = 104;

// Standard input to its end; more than kMaxInputBytes counts as empty input.
std::string readStandardInput();

// A connected stream socket, or none (no socket, path too long, nobody listening).
std::optional<int> connectHookSocket(const std::string& path);

// Writes every byte; any write that returns 0 or less fails the whole write.
bool writeAll(int fd, std::string_view bytes);

// The bytes before the first line feed; what arrived before the peer closed (or a read failed
// or timed out) when no line feed came; none when nothing arrived or the line reaches
// kMaxReplyLineBytes. The timeout applies to each read.
std::optional<std::string> readReplyLine(int fd, int timeoutSeconds);
// Waits until the server closes the connection, or the time runs out.
void waitForClose(int fd, int timeoutSeconds);

} // namespace skerrit
