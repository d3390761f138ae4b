// A Unity Remote session end to end: the editor stand-in on a real unity.sock, the real Unity
// and session controllers, the relay bridge on the TLS test relay, and a paired phone that
// starts a stream, decodes every picture with the H.264 decoder and acknowledges it, touches
// the game, and is told when the editor goes away.
#include "Tavrin/unity/DesktopController.hpp"
#include "tests/Tavrin/relay/BridgeTestSupport.hpp"
#include "tests/support/unity/PictureChecks.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QSettings>
#include <fstream>

namespace tavrin::bridgetest {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::UnityEditorPeer;

class UnityRemoteEndToEndTest : public BridgeFixture {
protected:
  void SetUp() override {
    settings.setValue("unityRemote.enabled", true);
    bridge = makeBridge();
    unity = UnityController::create(loop, 10s);
    unity->start(socketPath);
    desktop = remote::DesktopController::create(
        loop, settings, logPath, [this] { return PolicyTime(loop.now().time_since_epoch()); });
    bridge->attachDesktop(desktop);
    desktop->attachUnity(unity);
  }
  void TearDown() override { unity->stopServer(); }

  std::vector<std::string> logLines() {
    std::ifstream file(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  std::string socketPath = (folder.path() / "unity.sock").string();
  std::string logPath = (folder.path() / "remote-desktop.log").string();
  QSettings settings{QString::fromStdString((folder.path() / "settings.ini").string()),
                     QSettings::IniFormat};
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<remote::DesktopController> desktop;
};

TEST_F(UnityRemoteEndToEndTest, APhoneWatchesPlaysAndIsToldWhenTheEditorLeaves) {
  auto phone = pairedPhone("Pixel");
  // The name arrives with the device list the bridge fetches after allowing the phone; a
  // user's phone is long known by the time it streams.
  ASSERT_TRUE(until([&] { return bridge->deviceName(phone->id()) == "Pixel"; }, {phone.get()}));
  const std::string recording = (folder.path() / "editor.jsonl").string();
  UnityEditorPeer editor(socketPath);
  ASSERT_TRUE(editor.connected());
  editor.answerOnItsOwn(recording);
  ASSERT_TRUE(editor.sendHello("Kart"));
  ASSERT_TRUE(until([&] { return unity->editorAttached(); }));

  clockFollowsRealTime = true; // presentation times and timers move with the frames
  phone->say(
      Message::make<Kind::desktopStreamStart>(StreamRequest{StreamTarget::unity(), 15, 640}));
  ASSERT_TRUE(
      until([&] { return !phone->received<Kind::desktopSession>().empty(); }, {phone.get()}));
  EXPECT_EQ(*phone->received<Kind::desktopSession>()[0]->message().get<Kind::desktopSession>(),
            (DesktopSessionInfo{true, std::nullopt}));
  EXPECT_EQ(desktop->viewerName(), "Pixel");

  // Every picture decodes to the one the editor drew, the right way up.
  std::unique_ptr<H264Decoder> decoder;
  std::optional<StreamConfig> config;
  std::size_t seen = 0;
  std::vector<std::uint32_t> numbers;
  std::vector<double> quality;
  auto decodeNew = [&] {
    for (; seen < phone->inbox.size(); ++seen) {
      const auto& message = phone->inbox[seen].message();
      if (const auto* next = message.get<Kind::desktopStreamConfig>()) {
        config = *next;
        auto format = H264Format::formatDescription(next->sps, next->pps);
        ASSERT_TRUE(format.ok());
        auto made = H264Decoder::create(*format);
        ASSERT_TRUE(made.ok());
        decoder = std::move(*made);
      } else if (const auto* frame = message.get<Kind::desktopStreamFrame>()) {
        ASSERT_TRUE(decoder);
        auto image = decoder->decode({frame->nal, frame->pts});
        ASSERT_TRUE(image.ok());
        const tavrin::testing::PictureView decoded{image->width, image->height, image->stride,
                                                   image->pixels};
        const auto number = tavrin::testing::approximateFrameNumber(decoded);
        ASSERT_TRUE(number) << "picture " << numbers.size();
        numbers.push_back(*number);
        // The editor makes both edges odd; the stream drops the last column and row.
        const auto width = static_cast<std::uint32_t>(config->width + 1);
        const auto height = static_cast<std::uint32_t>(config->height + 1);
        const auto sent = tavrin::testing::framePixels(width, height, *number);
        quality.push_back(
            tavrin::testing::psnr(decoded, {width, height, std::size_t(width) * 4, sent}));
        phone->say(Message::make<Kind::desktopStreamAck>(StreamAck{frame->streamId, frame->pts}));
      }
    }
  };
  ASSERT_TRUE(until(
      [&] {
        decodeNew();
        return numbers.size() >= 12 || ::testing::Test::HasFatalFailure();
      },
      {phone.get()}, 30s));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(config);
  EXPECT_LE(std::max(config->width, config->height), 640);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  for (double value : quality) EXPECT_GE(value, 30.0);

  // 120 touches reach the editor at once; the 121st is refused.
  clockFollowsRealTime = false;
  const auto streamId = desktop->policy().stream->streamId;
  for (int i = 0; i < 121; ++i) {
    phone->say(Message::make<Kind::unityTouch>(
        UnityTouch{streamId, {TouchPoint{1, TouchPhaseKind::moved, 0.25, 0.75}}}));
  }
  ASSERT_TRUE(until([&] { return !phone->received<Kind::error>().empty(); }, {phone.get()}));
  EXPECT_EQ(phone->received<Kind::error>()[0]->message().get<Kind::error>()->code, "rate_limited");
  auto touches = [&] {
    std::size_t count = 0;
    for (const auto& line : UnityEditorPeer::readRecording(recording))
      count += line["t"] == "touch";
    return count;
  };
  ASSERT_TRUE(until([&] { return touches() >= 120; }));
  settle();
  EXPECT_EQ(touches(), 120U);

  // The editor goes away; after the reconnect grace the phone hears why.
  editor.close();
  ASSERT_TRUE(until([&] { return !unity->editorAttached(); }));
  loop.advance(9s);
  settle({phone.get()});
  EXPECT_TRUE(desktop->policy().stream);
  loop.advance(1s);
  ASSERT_TRUE(until(
      [&] {
        for (const auto* envelope : phone->received<Kind::desktopSession>())
          if (!envelope->message().get<Kind::desktopSession>()->active) return true;
        return false;
      },
      {phone.get()}));
  EXPECT_EQ(*phone->received<Kind::desktopSession>().back()->message().get<Kind::desktopSession>(),
            (DesktopSessionInfo{false, std::string("The Unity Editor disconnected.")}));
  EXPECT_FALSE(desktop->viewerName());
  EXPECT_EQ(logLines(), (std::vector<std::string>{"start device=Pixel target=unity",
                                                  "stop reason=The Unity Editor disconnected."}));
  // No picture message came near the relay's limit.
  for (auto size : phone->frameSizes) EXPECT_LE(size, RelayBridge::maxSealedBytes);
}

} // namespace
} // namespace tavrin::bridgetest
