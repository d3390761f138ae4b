// Helpers for the tests that talk to the test relay: trust in its authority, waiting for events
// and for REST completions.
#pragma once

#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace ossel::testing {

inline TlsClientContext trusting(const pellmoor::test::TestRelay& relay) {
  return *TlsClientContext::make({relay.authorityPem()});
}

// Generous: sanitizer builds on two cores are slow, and a passing test never waits this long.
constexpr std::chrono::milliseconds eventWait{20'000};

inline std::optional<RelayEvent> nextEvent(RelayConnection& c,
                                           std::chrono::milliseconds wait = eventWait) {
  return c.events().waitPop(wait);
}

inline std::string describe(const std::optional<RelayEvent>& e) {
  if (!e) return "no event";
  if (const auto* s = e->state()) return std::string(toString(*s));
  const auto& v = e->frame()->value();
  static const char* names[] = {"welcome", "msg", "presence", "error"};
  return std::string("frame ") + names[v.index()];
}

// The next event must be this state.
inline ::testing::AssertionResult nextIs(RelayConnection& c, RelayConnectionState state) {
  auto e = nextEvent(c);
  if (e && e->state() && *e->state() == state) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << toString(state) << ", got " << describe(e);
}

// The next event must be a frame of this kind; returns it.
template <class T> std::optional<T> nextFrame(RelayConnection& c) {
  auto e = nextEvent(c);
  if (e && e->frame())
    if (const T* t = e->frame()->get<T>()) return *t;
  ADD_FAILURE() << "expected a frame, got " << describe(e);
  return std::nullopt;
}

using pellmoor::testing::waitUntil;

// Sends and waits for the completion.
inline std::error_code sendAndWait(RelayConnection& c, RelayOutbound frame) {
  auto done = std::make_shared<std::promise<std::error_code>>();
  c.send(std::move(frame), [done](std::error_code error) { done->set_value(error); });
  auto future = done->get_future();
  if (future.wait_for(eventWait) != std::future_status::ready)
    return std::make_error_code(std::errc::timed_out);
  return future.get();
}

// Runs one REST call and waits for its result.
template <class T, class Call> RelayAPIResult<T> await(Call call) {
  auto done = std::make_shared<std::promise<RelayAPIResult<T>>>();
  call([done](RelayAPIResult<T> result) { done->set_value(std::move(result)); });
  auto future = done->get_future();
  if (future.wait_for(eventWait) != std::future_status::ready)
    return failure(RelayAPIFailure(std::make_error_code(std::errc::timed_out)));
  return future.get();
}

} // namespace ossel::testing
