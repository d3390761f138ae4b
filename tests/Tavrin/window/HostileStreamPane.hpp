#pragma once
// A shell pane whose child prints a hostile stream once told to, then asks for the cursor
// position (the script in HostileStreams.hpp); shared by the pane test and its benchmark.
#include "Tavrin/sessions/PTYSession.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "tests/support/HostileStreams.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tavrin::testing {

struct StreamPane {
  std::shared_ptr<PTYSession> pty;
  // The stream's file: the child waits for "<path>.go" and writes the answer's delay, in
  // milliseconds, to "<path>.answer".
  std::string path;
};

inline StreamPane startHostileStreamPane(SessionManager& manager,
                                         const std::filesystem::path& folder,
                                         const std::string& stream) {
  const std::string path = (folder / "stream").string();
  {
    std::ofstream file(path, std::ios::binary);
    file << stream << "\r\nOK\r\n";
  }
  const auto id = ossel::Uuid::random();
  ossel::AgentSession record(id, "hostile", folder.string(), ossel::AgentKind::shell,
                             ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                             std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                             std::nullopt);
  manager.startPane(record, PaneCommand{"/bin/sh",
                                        {"-c", pellmoor::testing::paneAnswerScript, "sh", path},
                                        std::nullopt});
  return {manager.pty(id), path};
}

} // namespace tavrin::testing
