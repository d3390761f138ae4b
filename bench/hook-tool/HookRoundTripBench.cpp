// The price every tool call of every agent pays: the hook tool started as a process, its
// request read by the hook server, handed to the main thread, answered at once (a decision
// made before the request arrived), and the answer printed. Reports the median and the 99th
// percentile of the whole round trip, and the same for an event that is only reported.
#include "Tavrin/agent/HookServer.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "bench/hook-tool/HookToolProcess.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin::agent;

// The first two benchmarks spawn the tool for each iteration through roundTrips, while the last
// one speaks to the socket itself, so the gap between them is about what starting and running a
// process costs. All three work against an AnsweringServer, hand their own steady-clock time to
// the library, which is why they are registered with UseManualTime, and keep the samples to sort
// them for the percentiles once the loop ends. The session id must have the form of a UUID, or the
// tool exits silently before it connects.
constexpr const char* kSessionId = "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// One running server whose main thread answers every held request with "allow".
class AnsweringServer {
public:
  AnsweringServer() : _mainThread("pellmoor.bench.main") {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/hook-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    _dir = pattern;
    _server = std::make_unique<HookServer>(_dir + "/hooks.sock", _mainThread,
                                           [](HookMessage, std::shared_ptr<HookReply> reply) {
                                             if (reply)
                                               reply->send(ossel::PermissionDecision::allow);
                                           });
    // A result that converts to true is the failure here.
    if (_server->start()) throw std::runtime_error("hook server did not start");
  }
  ~AnsweringServer() {
    // The server goes first, while its queue and the directory that holds its socket still exist.
    _server.reset();
    std::filesystem::remove_all(_dir);
  }
  const std::string& path() const { return _server->path(); }

private:
  vantrel::SerialQueue _mainThread;
  std::string _dir;
  std::unique_ptr<HookServer> _server;
};

// Returns only after the tool's output has ended and the process has been reaped, so the measured
// time includes its exit.
std::string runHookTool(const std::string& socketPath, const std::string& input) {
  return pellmoor::bench::finishHookTool(
      pellmoor::bench::startHookTool(SKERRIT_PATH, socketPath, kSessionId, input));
}

void roundTrips(benchmark::State& state, const std::string& input, bool expectsOutput) {
  state.SetLabel("aim: median < 3 ms");
  AnsweringServer server;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto output = runHookTool(server.path(), input);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // True when the two disagree: empty output (true) where output is expected (true), or some
    // output (false) where none is (false). The tool stays silent in many failure cases, so
    // without this check a failed permission request would count as a fast sample.
    if (output.empty() == expectsOutput) {
      state.SkipWithError("unexpected hook output");
      break;
    }
    state.SetIterationTime(elapsed);
    micros.push_back(elapsed * 1e6);
  }
  // No sample exists when the first iteration failed, and the indexing below needs at least one.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With 1000 sorted samples this is micros[500], the upper of the two middle ones, and the 99th
  // percentile is micros[990], with nine samples above it.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PermissionRoundTrip(benchmark::State& state) {
  roundTrips(
      state,
      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls -la"},)"
      R"("session_id":"abc","transcript_path":"/tmp/t.jsonl","permission_mode":"default"})",
      true);
}
BENCHMARK(BM_PermissionRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

// A PreToolUse for a tool other than AskUserQuestion gets no decision: the hook tool waits until
// the server has taken the event and prints nothing.
void BM_ReportedToolUse(benchmark::State& state) {
  roundTrips(
      state,
      R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/tmp/x"}})",
      false);
}
BENCHMARK(BM_ReportedToolUse)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The server's share alone: connect, write the request line, read the decision.
void BM_ServerRoundTripInProcess(benchmark::State& state) {
  AnsweringServer server;
  // Has the session id and payload of the tool's own request line, but not the "acks" and
  // "awaitsConfirmation" with which the tool asks for a further exchange, as the loop below only
  // reads the decision.
  const std::string line =
      std::string(R"({"sessionId":")") + kSessionId +
      R"(","payload":{"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls -la"},)"
      R"("session_id":"abc","transcript_path":"/tmp/t.jsonl","permission_mode":"default"}})" +
      "\n";
  std::vector<double> micros;
  state.SetLabel("the server's share of the 3 ms aim");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("connection failed");
      ::close(fd);
      break;
    }
    char buffer[256];
    // Reading goes on until the server closes the connection, so the sample covers the close as
    // well; the bytes are counted, not examined.
    std::size_t received = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received += static_cast<std::size_t>(n);
    ::close(fd);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received == 0) {
      state.SkipWithError("no decision");
      break;
    }
    state.SetIterationTime(elapsed);
    micros.push_back(elapsed * 1e6);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ServerRoundTripInProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
