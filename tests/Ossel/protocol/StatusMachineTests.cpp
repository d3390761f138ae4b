// The full status transition table: every event row from every status.
#include "Ossel/protocol/StatusMachine.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using S = AgentStatus;

// Drives the status machine through a table of 17 events by 6 starting statuses and compares each
// next status with the one listed. A row holds an event and its results, the parameterised test
// picks a row and a starting status by index, and the index pair also yields the test's name.
// Separate tests cover exit codes outside the table and the equality of events.
struct Row {
  const char* name;
  AgentEvent event;
  // The order must match kAgentStatuses, since one index selects both the starting status and the
  // expected result.
  std::array<S, 6> after; // from idle, running, waitingPermission, waitingInput, done, error
};

const S R = S::running, WP = S::waitingPermission, WI = S::waitingInput, D = S::done, E = S::error,
        I = S::idle;

// Two rows depend on the starting status. idlePrompt leaves waitingPermission, done and error
// alone and turns the rest into waitingInput; inputTyped changes waitingInput to idle and keeps
// the others.
const Row kRows[] = {
    {"toolStarted", AgentEvent::toolStarted("Bash"), {R, R, R, R, R, R}},
    {"permissionRequested", AgentEvent::permissionRequested("Edit"), {WP, WP, WP, WP, WP, WP}},
    {"commandFinishedLongOk", AgentEvent::commandFinished(0, true), {D, D, D, D, D, D}},
    {"commandFinishedLongFailed", AgentEvent::commandFinished(-1, true), {E, E, E, E, E, E}},
    {"commandFinishedShort", AgentEvent::commandFinished(1, false), {I, I, I, I, I, I}},
    {"processExitedOk", AgentEvent::processExited(0), {D, D, D, D, D, D}},
    {"processExitedFailed", AgentEvent::processExited(255), {E, E, E, E, E, E}},
    {"sessionStarted", AgentEvent::sessionStarted(), {I, I, I, I, I, I}},
    {"promptSubmitted", AgentEvent::promptSubmitted(), {R, R, R, R, R, R}},
    {"permissionResolved", AgentEvent::permissionResolved(), {R, R, R, R, R, R}},
    {"idlePrompt", AgentEvent::idlePrompt(), {WI, WI, WP, WI, D, E}},
    {"stopped", AgentEvent::stopped(), {D, D, D, D, D, D}},
    {"sessionEnded", AgentEvent::sessionEnded(), {I, I, I, I, I, I}},
    {"compacting", AgentEvent::compacting(), {R, R, R, R, R, R}},
    {"commandStarted", AgentEvent::commandStarted(), {R, R, R, R, R, R}},
    {"inputTyped", AgentEvent::inputTyped(), {I, R, WP, I, D, E}},
    {"commandEnded", AgentEvent::commandEnded(), {I, I, I, I, I, I}},
};

// The parameter is a row index in kRows followed by a starting index in kAgentStatuses.
class StatusTransitionTest : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
};

TEST_P(StatusTransitionTest, FollowsTheTable) {
  auto [rowIndex, from] = GetParam();
  const Row& row = kRows[rowIndex];
  // For row 10, idlePrompt, and from = 2, waitingPermission, the expected entry is WP.
  EXPECT_EQ(StatusMachine::next(kAgentStatuses[from], row.event), row.after[from]);
}

// Combine yields 17 * 6 = 102 tests; a new row is picked up through std::size, but a new status
// needs the 6 and the after arrays changed.
INSTANTIATE_TEST_SUITE_P(AllEventsFromAllStatuses, StatusTransitionTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kRows)),
                                            ::testing::Range<std::size_t>(0, 6)),
                         [](const auto& info) {
                           // GoogleTest needs unique names of letters, digits and underscores, so
                           // row names must be distinct and free of spaces.
                           return std::string(kRows[std::get<0>(info.param)].name) + "_from_" +
                                  std::string(wireName(kAgentStatuses[std::get<1>(info.param)]));
                         });

TEST(StatusMachineTest, OnlyWhetherTheExitCodeIsZeroMatters) {
  for (int code : {1, -1, 2, 127, 255, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(StatusMachine::next(S::waitingPermission, AgentEvent::processExited(code)), S::error);
    EXPECT_EQ(StatusMachine::next(S::running, AgentEvent::commandFinished(code, true)), S::error);
    // A short command ends in idle even when its exit code reports failure.
    EXPECT_EQ(StatusMachine::next(S::running, AgentEvent::commandFinished(code, false)), S::idle);
  }
}

TEST(AgentEventTest, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(AgentEvent::toolStarted("Bash"), AgentEvent::toolStarted("Bash"));
  EXPECT_NE(AgentEvent::toolStarted("Bash"), AgentEvent::toolStarted("Edit"));
  EXPECT_NE(AgentEvent::commandFinished(0, true), AgentEvent::commandFinished(0, false));
  EXPECT_NE(AgentEvent::commandFinished(0, true), AgentEvent::commandFinished(1, true));
  // The same text under two different events must still compare unequal.
  EXPECT_NE(AgentEvent::toolStarted("x"), AgentEvent::permissionRequested("x"));
  EXPECT_NE(AgentEvent::processExited(0), AgentEvent::commandFinished(0, false));
  EXPECT_EQ(AgentEvent::stopped(), AgentEvent::stopped());
}

} // namespace
} // namespace ossel
