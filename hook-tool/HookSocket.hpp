// The hook tool's input and socket plumbing: reading the hook input, connecting to the
// application's hook socket, writing the request and reading the decision line.
#pragma once

#include <chrono>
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
// How long connecting may wait for room in the application's listen queue (a burst of
// connections waits there), and then how long an event that needs no answer waits for the
// application to take it: the agent's next hook cannot overtake it, and the agent hears why
// when it was not taken.
inline constexpr int kEventTakenTimeoutSeconds = 8;
// The line the application writes once it has taken an event that needs no answer; a close
// without it means the event was dropped.
inline constexpr std::string_view kTakenLine = "{\"taken\":true}\n";
// Written back once a decision has been read, so the application knows it arrived (it tells a
// request that asks for this with "acks": true).
inline constexpr std::string_view kTookLine = "{\"took\":true}\n";
// To a request that says it awaits them ("awaitsConfirmation": true), the application's
// decision says "confirms": true, and "timeoutMs": the hook's timeout it wrote into the agent's
// settings; after the tool's kTookLine it writes kPrintLine while it still stands by the
// decision, and the tool prints the decision only then (and only while its agent still waits
// with time to act on it), and then writes kPrintedLine: the application counts the decision
// delivered once that arrives.
inline constexpr std::string_view kPrintLine = "{\"print\":true}\n";
inline constexpr std::string_view kPrintedLine = "{\"printed\":true}\n";
// Exclusive; the application refuses the same paths when it binds.
inline constexpr std::size_t kMaxSocketPathBytes = 104;

// Standard input to its end; more than kMaxInputBytes counts as empty input.
std::string readStandardInput();

// A connected stream socket, or none (no socket, path too long, nobody listening, or, with a
// timeout, the listen queue stayed full that long: errno is then EAGAIN).
std::optional<int> connectHookSocket(const std::string& path, int timeoutSeconds = 0);

// Writes every byte; any write that returns 0 or less fails the whole write.
bool writeAll(int fd, std::string_view bytes);

// The bytes before the first line feed; what arrived before the peer closed (or a read failed
// or timed out) when no line feed came; none when nothing arrived or the line reaches
// kMaxReplyLineBytes. The timeout applies to each read. `closedEmpty`, when given, tells
// whether the peer closed without writing anything (it did not take the request).
std::optional<std::string> readReplyLine(int fd, int timeoutSeconds, bool* closedEmpty = nullptr);

enum class Taken { yes, no, unknown };
// Waits until the server closes the connection: `yes` when it wrote kTakenLine first, `no`
// when it closed without it, `unknown` when the time ran out first.
Taken waitForTaken(int fd, std::chrono::steady_clock::time_point deadline);

} // namespace skerrit
