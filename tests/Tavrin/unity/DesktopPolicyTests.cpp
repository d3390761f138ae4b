// Unity Remote policy: settings reads, stream start and takeover, input checks in their order,
// the touch bucket, and the quiet period of repeated refusals.
#include "Tavrin/unity/DesktopPolicy.hpp"

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ossel::StreamRequest;
using ossel::StreamTarget;
using ossel::TouchPhaseKind;
using ossel::TouchPoint;

TEST(DesktopPolicyTests, SettingsReadWithTheirFallbacks) {
  QTemporaryDir folder;
  QSettings settings(folder.filePath("settings.ini"), QSettings::IniFormat);
  DesktopSettingsStore store(settings);
  EXPECT_EQ(store.load(), (DesktopSettings{false, 600}));

  struct Case {
    QVariant stored;
    double idle;
  };
  const Case cases[] = {{0.0, 600},
                        {-5.0, 600},
                        {30.0, 30},
                        {std::numeric_limits<double>::quiet_NaN(), 600},
                        {QStringLiteral("soon"), 600},
                        {QStringLiteral("45"), 45}};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.stored.toString().toStdString());
    settings.setValue("desktop.idleTimeout", testCase.stored);
    EXPECT_EQ(store.load().idleTimeout, testCase.idle);
  }

  store.save({true, 900});
  settings.sync();
  QSettings reread(folder.filePath("settings.ini"), QSettings::IniFormat);
  EXPECT_EQ(DesktopSettingsStore(reread).load(), (DesktopSettings{true, 900}));
}

TEST(DesktopPolicyTests, StartChecksTargetBeforeTheSwitchAndClampsTheRequest) {
  DesktopPolicy policy;
  auto refused = policy.authorizeStart({StreamTarget::display(1), 10, 800}, "A", 0s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DesktopDenial::unsupported);
  refused = policy.authorizeStart({StreamTarget::unity(), 10, 800}, "A", 0s);
  EXPECT_EQ(refused.error(), DesktopDenial::disabled);

  policy.applySettings({true, 600});
  struct Case {
    std::int64_t fps, edge, clampedFps, clampedEdge;
  };
  for (const Case& testCase : {Case{60, 4000, 15, 1600}, Case{0, 100, 1, 320}}) {
    auto started =
        policy.authorizeStart({StreamTarget::unity(), testCase.fps, testCase.edge}, "A", 3s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->request.maxFPS, testCase.clampedFps);
    EXPECT_EQ(started->request.maxEdge, testCase.clampedEdge);
    EXPECT_EQ(started->startedAt, 3s);
    EXPECT_EQ(started->lastInputAt, 3s);
    EXPECT_EQ(started->streamId.size(), 36U);
  }
}

TEST(DesktopPolicyTests, TakeoverAndInputChecksInOrder) {
  DesktopPolicy policy;
  policy.applySettings({true, 600});
  const auto first = *policy.authorizeStart({StreamTarget::unity(), 10, 800}, "A", 0s);
  const auto second = *policy.authorizeStart({StreamTarget::unity(), 10, 800}, "B", 1s);
  EXPECT_NE(first.streamId, second.streamId);

  const std::vector<TouchPoint> touch{{1, TouchPhaseKind::began, 1.5, 0.5}};
  std::vector<TouchPoint> eleven(11, TouchPoint{});
  const std::vector<TouchPoint> badId{{256, TouchPhaseKind::began, 0.1, 0.1}};
  const std::vector<TouchPoint> nan{
      {1, TouchPhaseKind::began, std::numeric_limits<double>::quiet_NaN(), 0.1}};
  struct Case {
    const char* name;
    std::string streamId;
    const char* device;
    std::vector<TouchPoint> touches;
    std::optional<DesktopDenial> denial;
  };
  const Case cases[] = {
      {"old stream", first.streamId, "A", touch, DesktopDenial::noStream},
      {"not the owner", second.streamId, "A", touch, DesktopDenial::notStreamOwner},
      {"eleven touches", second.streamId, "B", eleven, DesktopDenial::invalidInput},
      {"id 256", second.streamId, "B", badId, DesktopDenial::invalidInput},
      {"NaN", second.streamId, "B", nan, DesktopDenial::invalidInput},
      {"accepted", second.streamId, "B", touch, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto result = policy.authorizeInput(testCase.streamId, testCase.device, testCase.touches, 5s);
    if (testCase.denial) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *testCase.denial);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->touches[0].x, 1.0); // clamped
      EXPECT_EQ(policy.stream->lastInputAt, 5s);
    }
  }
  EXPECT_FALSE(policy.endStream("A")); // not the owner: ignored
  EXPECT_TRUE(policy.stream);

  policy.applySettings({false, 600});
  EXPECT_FALSE(policy.stream);
  policy.applySettings({true, 600});
  EXPECT_FALSE(policy.stream);
}

TEST(DesktopPolicyTests, TouchBucketAllowsABurstThenSixtyASecond) {
  InputRateLimiter limiter;
  int passed = 0;
  for (int i = 0; i < 121; ++i) {
    passed += limiter.allow(10s) ? 1 : 0;
  }
  EXPECT_EQ(passed, 120);
  passed = 0;
  for (int i = 0; i < 40; ++i) {
    passed += limiter.allow(10s + 500ms) ? 1 : 0;
  }
  EXPECT_EQ(passed, 30);
}

TEST(DesktopPolicyTests, RepeatedRefusalsAreRepliedToEveryFiveSeconds) {
  DenialMemory memory;
  EXPECT_TRUE(memory.shouldReply("A", DesktopDenial::noStream, 0ms));
  EXPECT_TRUE(memory.shouldReply("A", DesktopDenial::rateLimited, 100ms)); // other kind
  EXPECT_TRUE(memory.shouldReply("B", DesktopDenial::noStream, 100ms));    // other phone
  EXPECT_FALSE(memory.shouldReply("A", DesktopDenial::noStream, 4900ms));
  EXPECT_TRUE(memory.shouldReply("A", DesktopDenial::noStream, 5000ms));
  EXPECT_EQ(wireCode(DesktopDenial::notStreamOwner), "not_owner");
  EXPECT_FALSE(denialText(DesktopDenial::invalidInput));
}

} // namespace
} // namespace tavrin
