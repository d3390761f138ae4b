// Frames, playback and composition on a fake screen with a manual clock, frame deletion, and
// the timer chain of a real terminal on the engine's timer queue.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace vantrel {
namespace {

using testing::base64;
using testing::FakeGraphicsHost;

// Nanoseconds in a millisecond: the clock and the deadlines are in nanoseconds, while the gaps in
// commands are in milliseconds.
constexpr std::uint64_t ms = 1'000'000;

// Raw RGBA data of one colour: the keys and the payload.
std::string pixels(int width, int height, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < width * height; ++i) data.insert(data.end(), rgba.begin(), rgba.end());
  // The semicolon ends the keys, so a test puts its own keys in front, as in "a=f,i=1," +
  // pixels(...). A 2 × 1 image carries 8 bytes before base64.
  return "f=32,s=" + std::to_string(width) + ",v=" + std::to_string(height) + ";" + base64(data);
}

std::string reply(const std::string& text) {
  return "\x1b_G" + text + "\x1b\\";
}

// Starts each test with two opaque blue 2 × 1 images: image 1 is transmitted and placed, image 2
// is only stored. Commands go straight into KittyGraphics, and time moves only when a test changes
// the clock.
class KittyAnimation : public ::testing::Test {
protected:
  FakeGraphicsHost host;
  // Holds a reference to host, so host has to be declared before it and is destroyed after it.
  KittyGraphics graphics{host};
  std::uint64_t& now = host.clock; // what the actions schedule with, too

  void SetUp() override {
    // "q=2" suppresses replies; tests use it on the commands whose answer is not of interest.
    send("a=T,q=2,i=1," + pixels(2, 1, {0, 0, 255, 255}));
    send("a=t,q=2,i=2," + pixels(2, 1, {0, 0, 255, 255}));
  }
  std::vector<std::string> send(const std::string& command) {
    // Clearing first means the result holds the replies to this command alone. The command is
    // passed without its escape framing.
    host.replies.clear();
    graphics.handleKittyGraphicsApc(command);
    return host.replies;
  }
  const KittyGraphicsImage& image(std::uint32_t id = 1) {
    // at() throws for a missing image instead of adding an empty one, so a wrong id fails the test
    // and leaves the state alone.
    return graphics.state().primary.imagesById.at(id);
  }
  // Only valid while the image has an animation; a test that expects a still image checks
  // image().animation instead.
  const KittyGraphicsAnimation& animation(std::uint32_t id = 1) { return *image(id).animation; }
  std::vector<std::uint32_t> gaps(std::uint32_t id = 1) {
    std::vector<std::uint32_t> result;
    for (const auto& frame : animation(id).frames) result.push_back(frame.gapMilliseconds);
    return result;
  }
  std::optional<std::uint64_t> advance(std::uint64_t by) {
    now += by;
    // Steps the animations directly, past the timers recorded in the host. The result is the next
    // deadline, or nullopt when nothing is waiting to step.
    return graphics.kittyGraphicsAdvanceAnimations(now);
  }
  // Counts from zero, while the "r" and "c" keys count frames from one: "c=3" shows up here as 2.
  std::size_t current(std::uint32_t id = 1) { return animation(id).currentIndex; }
  std::vector<std::uint8_t> frame(std::size_t index, std::uint32_t id = 1) {
    return *animation(id).frames.at(index).rgba;
  }
};

TEST_F(KittyAnimation, FramesRepliesAndGaps) {
  struct Case {
    std::string command;
    std::string reply;
    std::vector<std::uint32_t> gaps; // after the command
  };
  const std::string red = pixels(2, 1, {255, 0, 0, 255});
  // The cases build on one another. The root frame has gap 0 and a new frame gets 40 by default; a
  // negative "z" gives 0. "r=4" with three frames and "r=9" with four both append, as frames 4 and
  // 5, while "r=2" edits the existing frame. Refused commands leave the gaps as they were.
  const std::vector<Case> cases = {
      {"a=f,i=1," + red, reply("i=1,r=2;OK"), {0, 40}},
      {"a=f,i=1,z=-1," + red, reply("i=1,r=3;OK"), {0, 40, 0}},
      {"a=f,i=1,z=70,r=4," + red, reply("i=1,r=4;OK"), {0, 40, 0, 70}},
      {"a=f,i=1,r=9," + red, reply("i=1,r=5;OK"), {0, 40, 0, 70, 40}},
      {"a=f,i=1,r=2,z=15," + red, reply("i=1,r=2;OK"), {0, 15, 0, 70, 40}},
      {"a=f,i=1,r=2,z=-5,x=1," + pixels(1, 1, {1, 2, 3, 255}),
       reply("i=1,r=2;OK"),
       {0, 0, 0, 70, 40}},
      {"a=f,i=1,c=9," + red, reply("i=1;EINVAL: base frame not found"), {0, 0, 0, 70, 40}},
      {"a=f,i=1," + pixels(3, 1, {1, 1, 1, 1}),
       reply("i=1;EINVAL: frame dimensions exceed image"),
       {0, 0, 0, 70, 40}},
      {"a=f,i=1,f=100;" + base64(testing::rgbaPng(1, 2, std::vector<std::uint8_t>(8, 5))),
       reply("i=1;EINVAL: frame dimensions exceed image"),
       {0, 0, 0, 70, 40}},
      {"a=f,i=99," + red, reply("i=99;ENOENT: image not found"), {0, 0, 0, 70, 40}},
      {"a=f,I=99," + red, reply("I=99;ENOENT: image not found"), {0, 0, 0, 70, 40}},
  };
  for (const Case& c : cases) {
    // The message is cut to 30 characters to keep the base64 payload out of it.
    EXPECT_EQ(send(c.command), std::vector<std::string>{c.reply}) << c.command.substr(0, 30);
    EXPECT_EQ(gaps(), c.gaps) << c.command.substr(0, 30);
  }
  // The edit at x=1 blended onto frame 2; frame 1 is the image's own pixels.
  EXPECT_EQ(frame(1), (std::vector<std::uint8_t>{255, 0, 0, 255, 1, 2, 3, 255}));
  // The root frame is not a separate picture: its pixels have to equal the payload of the image.
  EXPECT_EQ(frame(0), *image().payload.rgba);
  // Five frames of 2 × 1 × 4 bytes; the refused commands added nothing. The screen total below
  // also counts the 8 bytes of image 2.
  EXPECT_EQ(image().byteSize, 8 * 5);
  EXPECT_EQ(graphics.state().primary.totalImageBytes, 8 * 5 + 8);
}

TEST_F(KittyAnimation, NewFramesStartFromABaseFrameOrABackground) {
  // The 1 × 1 payload has alpha 0, so blending it leaves the red background in the first pixel
  // too.
  send("a=f,i=1,Y=4278190335," + pixels(1, 1, {9, 9, 9, 0})); // 0xFF0000FF: opaque red
  EXPECT_EQ(frame(1), (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
  // "c=1" starts from the blue first frame. "X=1" stores the pixel as it is instead of blending
  // it, so the transparent 9, 9, 9, 0 replaces the second pixel.
  send("a=f,i=1,c=1,x=1,X=1," + pixels(1, 1, {9, 9, 9, 0}));
  EXPECT_EQ(frame(2), (std::vector<std::uint8_t>{0, 0, 255, 255, 9, 9, 9, 0}));
  // With neither "c" nor "Y", the part outside the payload stays transparent black.
  send("a=f,i=1," + pixels(1, 1, {7, 7, 7, 255}));
  EXPECT_EQ(frame(3), (std::vector<std::uint8_t>{7, 7, 7, 255, 0, 0, 0, 0}));
}

TEST_F(KittyAnimation, AFrameWithoutRoomIsRefused) {
  // The two images hold 16 bytes. Evicting image 2 leaves 8, and the new frame would bring that
  // back to 16, still above 12, so the command fails after the eviction has happened.
  host.configuration.storageLimitBytesPerScreen = 12;
  EXPECT_EQ(send("a=f,i=1," + pixels(2, 1, {1, 1, 1, 1})),
            std::vector<std::string>{reply("i=1;ENOSPC: animation frame storage full")});
  EXPECT_FALSE(image().animation);
  EXPECT_FALSE(graphics.state().primary.imagesById.contains(2)); // evicted on the way
}

TEST_F(KittyAnimation, PlaybackOnTheManualClock) {
  const std::string red = pixels(2, 1, {255, 0, 0, 255});
  // A fresh two-frame animation: the gapless root frame is passed over.
  send("a=f,q=2,i=1," + red);
  send("a=a,i=1,s=3");
  EXPECT_EQ(current(), 1u);
  const std::uint64_t start = now;
  // Only 10 of the 40 ms have passed, so the deadline does not move.
  EXPECT_EQ(advance(10 * ms), start + 40 * ms);
  // Now 40 ms have passed. The step passes over the gapless root and lands on the same frame
  // again, which is due 40 ms later.
  EXPECT_EQ(advance(30 * ms), start + 80 * ms);
  EXPECT_EQ(current(), 1u);
  // A second call at the same time must not step again.
  EXPECT_EQ(advance(0), start + 80 * ms);
  EXPECT_EQ(current(), 1u);

  // The root frame gets a gap: the two frames alternate, and the storage generation moves
  // while the content generation stays.
  send("a=a,i=1,r=1,z=20");
  // Both generations are read after the gap command, so the comparisons below see only what the
  // steps change.
  const std::uint64_t content = image().contentGeneration;
  const std::uint64_t storage = graphics.state().primary.generation;
  // At 80 ms frame 2 gives way to the root frame, which lasts 20 ms. At 100 ms frame 2 returns for
  // 40 ms, hence the deadline at 140.
  advance(40 * ms);
  EXPECT_EQ(current(), 0u);
  EXPECT_EQ(advance(20 * ms), start + 140 * ms);
  EXPECT_EQ(current(), 1u);
  EXPECT_EQ(image().contentGeneration, content);
  EXPECT_NE(graphics.state().primary.generation, storage);

  // Stopped: nothing steps and no deadline.
  send("a=a,i=1,s=1");
  // The 100 ms would be enough for several steps, yet the frame stays and there is nothing to wait
  // for.
  EXPECT_EQ(advance(100 * ms), std::nullopt);
  EXPECT_EQ(current(), 1u);

  // "c" selects a frame and changes the content generation.
  send("a=a,i=1,c=1");
  EXPECT_EQ(current(), 0u);
  EXPECT_NE(image().contentGeneration, content);
}

TEST_F(KittyAnimation, LoopsAndWaiting) {
  const std::string red = pixels(2, 1, {255, 0, 0, 255});
  send("a=f,q=2,i=1,z=10," + red);
  send("a=f,q=2,i=1,z=10," + red);
  // Without this gap the root frame would be passed over; now all three frames last 10 ms each.
  send("a=a,i=1,r=1,z=10");

  // "v=2" plays once and stays on the last frame.
  send("a=a,i=1,v=2,s=3");
  std::vector<std::size_t> shown;
  for (int i = 0; i < 6; ++i) {
    advance(10 * ms);
    shown.push_back(current());
  }
  // Frames 2 and 3 appear at 10 and 20 ms, and then the single run is used up.
  EXPECT_EQ(shown, (std::vector<std::size_t>{1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(advance(10 * ms), std::nullopt);

  // "s=2" waits on the last frame, and a new frame is shown after that frame's gap.
  send("a=a,i=1,c=1,s=2");
  // Cleared so that the second series starts empty; "c=1" has also put the animation back on its
  // first frame.
  shown.clear();
  for (int i = 0; i < 4; ++i) {
    advance(10 * ms);
    shown.push_back(current());
  }
  EXPECT_EQ(shown, (std::vector<std::size_t>{1, 2, 2, 2}));
  // Moves the clock without stepping. The gap of the last frame is long over, so the new frame has
  // to appear during the command itself, with no advance() in between.
  now += 5 * ms;
  send("a=f,q=2,i=1,z=10," + red);
  EXPECT_EQ(current(), 3u);
}

TEST_F(KittyAnimation, OnlyPlacedImagesOnTheDisplayedScreenStep) {
  send("a=f,q=2,i=2,z=10," + pixels(2, 1, {1, 1, 1, 1}));
  send("a=a,i=2,r=1,z=10,s=3");
  // Image 2 is running but has no placement, so it gives no deadline however much time passes.
  EXPECT_EQ(advance(50 * ms), std::nullopt);
  EXPECT_EQ(current(2), 0u);

  send("a=f,q=2,i=1,z=10," + pixels(2, 1, {1, 1, 1, 1}));
  send("a=a,i=1,r=1,z=10,s=3");
  host.geometry.alternateShown = true;
  EXPECT_EQ(advance(50 * ms), std::nullopt);
  EXPECT_EQ(current(), 0u);
  host.geometry.alternateShown = false;
  // No time is added here: the step was already overdue from the 50 ms spent on the alternate
  // screen.
  EXPECT_TRUE(advance(0).has_value());
  EXPECT_EQ(current(), 1u);
}

TEST_F(KittyAnimation, OnlyTheLatestTimerActs) {
  send("a=f,q=2,i=1,z=10," + pixels(2, 1, {1, 1, 1, 1}));
  // Drops what the frame command may have armed, so index 0 below is the timer of the play
  // command.
  host.armed.clear();
  send("a=a,i=1,r=1,z=10,s=3");
  ASSERT_EQ(host.armed.size(), 1u);
  const std::uint64_t first = host.armed[0].serial;
  // Arms a second timer with a new serial, which makes the first one stale although it will still
  // fire.
  graphics.scheduleKittyAnimationTimer();
  ASSERT_EQ(host.armed.size(), 2u);
  host.clock += 10 * ms;
  // The stale timer must neither step nor arm another one, or every reschedule would leave an
  // extra chain running.
  graphics.fireKittyAnimationTimer(first);
  EXPECT_EQ(host.armed.size(), 2u);
  EXPECT_EQ(current(), 0u);
  // The current timer steps the frame and arms its successor, due one 10 ms gap from now.
  graphics.fireKittyAnimationTimer(host.armed[1].serial);
  EXPECT_EQ(host.armed.size(), 3u);
  EXPECT_EQ(current(), 1u);
  EXPECT_EQ(host.armed[2].deadline, host.clock + 10 * ms);
}

TEST_F(KittyAnimation, Composition) {
  send("a=f,q=2,i=1," + pixels(2, 1, {255, 0, 0, 128})); // frame 2: red, alpha 128
  struct Case {
    std::string command;
    std::string reply;
  };
  // "r" is the source frame and "c" the destination; "X" is the source column and "x" the
  // destination column. The image is two pixels wide, so an offset of 1 with "w=2" reaches column
  // 3 and is refused. Within one frame, columns 0 and 1 only touch and are allowed. The accepted
  // cases change frame 1, so their order matters.
  const std::vector<Case> cases = {
      {"a=c,i=1,r=3,c=1", reply("i=1;ENOENT: source frame not found")},
      {"a=c,i=1,r=2,c=0", reply("i=1;ENOENT: destination frame not found")},
      {"a=c,i=1,r=2,c=1,x=1,w=2", reply("i=1;EINVAL: destination rectangle out of bounds")},
      {"a=c,i=1,r=2,c=1,X=1,w=2", reply("i=1;EINVAL: source rectangle out of bounds")},
      {"a=c,i=1,r=1,c=1,X=0,x=0,w=1",
       reply("i=1;EINVAL: source and destination rectangles overlap")},
      {"a=c,i=1,r=1,c=1,X=0,x=1,w=1", reply("i=1;OK")}, // touching
      {"a=c,i=1,r=2,c=1,w=1", reply("i=1;OK")},
      {"a=c,i=99,r=1,c=1", reply("i=99;ENOENT: image not found")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send(c.command), std::vector<std::string>{c.reply}) << c.command;
  // Red at alpha 128 over opaque blue; the second pixel was overwritten with the first.
  EXPECT_EQ(frame(0), (std::vector<std::uint8_t>{128, 0, 127, 255, 0, 0, 255, 255}));
  // "C=1" copies without blending: the second pixel takes over alpha 128 unchanged, and the first
  // is not touched.
  send("a=c,q=2,i=1,r=2,c=1,C=1,X=1,x=1,w=1");
  EXPECT_EQ(frame(0), (std::vector<std::uint8_t>{128, 0, 127, 255, 255, 0, 0, 128}));

  // On a still image the result replaces its pixels and no animation is kept.
  send("a=f,q=2,i=2,r=1,X=1," + pixels(1, 1, {9, 9, 9, 9}));
  EXPECT_TRUE(image(2).animation);
  // Removes the animation by hand so that the next command meets a still image, whose pixels
  // already include the edit above.
  graphics.state().primary.imagesById.at(2).animation.reset();
  const std::uint64_t content = image(2).contentGeneration;
  // Copies the first pixel, 9, 9, 9, 9, over the blue second one.
  send("a=c,q=2,i=2,r=1,c=1,C=1,X=0,x=1,w=1");
  EXPECT_FALSE(image(2).animation);
  EXPECT_EQ(*image(2).payload.rgba, (std::vector<std::uint8_t>{9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_NE(image(2).contentGeneration, content);
}

TEST_F(KittyAnimation, ASnapshotKeepsThePixelsItWasGiven) {
  send("a=f,q=2,i=1," + pixels(2, 1, {1, 1, 1, 1}));
  const KittyGraphicsRenderSnapshot before = graphics.kittyGraphicsRenderSnapshot();
  // A copy of the bytes, not of the pointer; otherwise the last check would compare the buffer
  // with itself.
  const std::vector<std::uint8_t> pixelsBefore = *before.imagesById.at(1).rgba;
  // This edit and the composition below both write to frame 1, whose pixels the snapshot still
  // holds.
  send("a=f,q=2,i=1,r=1,X=1," + pixels(2, 1, {2, 2, 2, 2}));
  send("a=c,q=2,i=1,r=2,c=1,C=1");
  EXPECT_EQ(*before.imagesById.at(1).rgba, pixelsBefore);
}

TEST_F(KittyAnimation, DeletingFrames) {
  const std::string red = pixels(2, 1, {255, 0, 0, 255});
  send("a=f,q=2,i=1," + red);
  send("a=f,q=2,i=1,z=30," + red);
  // Frame 3 is index 2. Deleting the first frame must then move the index to 1, so the same
  // picture stays on show.
  send("a=a,i=1,c=3");
  const std::int64_t bytes = graphics.state().primary.totalImageBytes;

  send("a=d,d=f,i=1"); // r absent: the first frame
  EXPECT_EQ(gaps(), (std::vector<std::uint32_t>{40, 30}));
  EXPECT_EQ(current(), 1u);
  EXPECT_EQ(graphics.state().primary.totalImageBytes, bytes - 8);
  send("a=d,d=f,i=1,r=9");         // beyond the count: the last
  EXPECT_FALSE(image().animation); // one frame left: a still image
  EXPECT_EQ(*image().payload.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));

  // With a single frame left, "d=f" does nothing and the image stays; "d=F" below removes the
  // image with it.
  send("a=d,d=f,i=1");
  EXPECT_TRUE(graphics.state().primary.imagesById.contains(1));
  EXPECT_TRUE(host.replies.empty());
  send("a=d,d=F,i=1");
  EXPECT_FALSE(graphics.state().primary.imagesById.contains(1));

  // The current index follows a removed frame before it.
  for (int i = 0; i < 3; ++i) send("a=f,q=2,i=2," + red);
  // Four frames with the third shown, index 2. Removing frame 2 moves the index to 1; removing the
  // last of the remaining three lies after it and changes nothing.
  send("a=a,i=2,c=3");
  send("a=d,d=f,i=2,r=2");
  EXPECT_EQ(current(2), 1u);
  send("a=d,d=f,i=2,r=3");
  EXPECT_EQ(current(2), 1u);
}

// Discards what the terminal sends, since the timer tests look only at the state of the graphics.
class Silent : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
};

std::unique_ptr<Terminal> animatedTerminal(KittyGraphics** graphics, Executor* timers) {
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  auto terminal = std::make_unique<Terminal>(std::make_shared<Silent>(), options);
  // Set before any command is fed, so that the first timer already lands on the given executor.
  // With null the terminal uses the shared timer queue.
  TerminalTestAccess(*terminal).core().setWatchdogTimers(timers);
  *graphics = &installGraphicsHooks(*terminal);
  const std::string image = "\x1b_Ga=T,q=2,i=1," + pixels(2, 1, {1, 1, 1, 255}) + "\x1b\\";
  const std::string frame = "\x1b_Ga=f,q=2,i=1,z=20," + pixels(2, 1, {2, 2, 2, 255}) + "\x1b\\";
  // Feeding needs the terminal lock. The image, the second frame and the play command go in
  // together, and both frames last 20 ms.
  terminal->terminalLock().with(
      [&] { terminal->feed(image + frame + "\x1b_Ga=a,i=1,r=1,z=20,s=3\x1b\\"); });
  return terminal;
}

TEST(KittyAnimationTimer, TheAlternateScreenFreezesThePrimaryAnimations) {
  ManualRunLoop loop;
  KittyGraphics* graphics = nullptr;
  std::unique_ptr<Terminal> terminal = animatedTerminal(&graphics, &loop);
  // Looks the image up on each call instead of keeping a reference into the map.
  auto index = [&] { return graphics->state().primary.imagesById.at(1).animation->currentIndex; };
  loop.advance(std::chrono::milliseconds(20));
  EXPECT_EQ(index(), 1u);
  terminal->terminalLock().with([&] { terminal->feed("\x1b[?1049h"); });
  // Ten gaps pass while the alternate screen is shown, and the frame must not change.
  loop.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(index(), 1u);
  // Back on the primary screen, the overdue frame steps at once.
  terminal->terminalLock().with([&] { terminal->feed("\x1b[?1049l"); });
  // Ten gaps were missed, but only one step is made: from index 1 to 0, with no time added on the
  // loop.
  EXPECT_EQ(index(), 0u);
  loop.advance(std::chrono::milliseconds(20));
  EXPECT_EQ(index(), 1u);
}

TEST(KittyAnimationTimer, ClosingATerminalWithItsTimerArmed) {
  ManualRunLoop loop;
  KittyGraphics* graphics = nullptr;
  std::unique_ptr<Terminal> terminal = animatedTerminal(&graphics, &loop);
  EXPECT_GE(loop.pendingDelayedCount(), 1u);
  // Destroys the terminal while its timer is still queued on the loop. The timer then comes due
  // without a terminal and must neither touch it nor arm another.
  terminal.reset();
  loop.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(loop.pendingDelayedCount(), 0u);
}

TEST(KittyAnimationTimer, StepsOnTheSharedTimerQueue) {
  KittyGraphics* graphics = nullptr;
  std::unique_ptr<Terminal> terminal = animatedTerminal(&graphics, nullptr);
  auto steps = [&] {
    // The steps happen on another thread here, so the generation is read under the terminal lock.
    return terminal->terminalLock().with([&] { return graphics->state().primary.generation; });
  };
  const std::uint64_t first = steps();
  int changes = 0;
  std::uint64_t last = first;
  // Real time: the shared queue's timers are what is under test.
  pellmoor::testing::waitUntil([&] {
    // Two steps between two looks count as one change, so changes is a lower bound on the steps
    // made.
    if (const std::uint64_t now = steps(); now != last) {
      last = now;
      ++changes;
    }
    return changes >= 3;
  });
  // waitUntil() may also end without success, so the count is checked again.
  EXPECT_GE(changes, 3);
  terminal.reset(); // with the timer armed
}

} // namespace
} // namespace vantrel
