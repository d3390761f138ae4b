// Copy and paste against a second program on the same X display that owns and reads CLIPBOARD
// and PRIMARY, the late answer to a program's clipboard query, and Kitty paste events. The
// tests that need the peer run under scripts/with-display; elsewhere they are skipped.
#include "Vantrel/view/Clipboard.hpp"
#include "ViewTestSupport.hpp"
#include "tests/support/clipboard/ClipboardPeerProcess.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace vantrel {
namespace {

using namespace testing;

QPoint cellPoint(TerminalView& view, int col, int row) {
  const auto cell = *view.cellDimension();
  return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                static_cast<int>(cell.height * row + cell.height / 2));
}

std::string base64(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size())).toBase64().toStdString();
}

// The other program on the display.
class ClipboardPeer : public pellmoor::testing::ClipboardPeerProcess {
public:
  ClipboardPeer() : ClipboardPeerProcess(QString::fromUtf8(CLIPBOARD_PEER_PATH)) {}
};

bool onX11() {
  viewTestApplication();
  return QGuiApplication::platformName() == QStringLiteral("xcb");
}

// The last bytes the host received, once something arrived.
std::string lastSent(RecordingHost& host, TerminalView& view) {
  const std::size_t before = host.sent.size();
  runEventsUntil([&] { return host.sent.size() > before; }, std::chrono::milliseconds(2000));
  settle(view);
  return host.sent.empty() ? std::string() : host.sent.back();
}

TEST(Clipboard, FormatsBecomeMimeTypesOnce) {
  const view::MimeMapping mapping = view::mimeMapping(
      {"text/plain", "text/html;charset=utf-8", "image/png", "TEXT/PLAIN", "bad type",
       "x-special/gnome-copied-files", "noslash", "/x", "a/", "text/uri-list"});
  EXPECT_EQ(mapping.mimeTypes,
            (std::vector<std::string>{"text/plain", "text/html", "image/png",
                                      "x-special/gnome-copied-files", "text/uri-list"}));
  EXPECT_EQ(mapping.format("Text/HTML"), "text/html;charset=utf-8");
  EXPECT_EQ(mapping.format("TEXT/PLAIN"), "text/plain"); // the first of the two wins
  EXPECT_FALSE(mapping.format("image/jpeg"));
  struct Case {
    std::string type;
    bool valid;
  };
  const Case cases[] = {{"a/b", true},          {"ab", false},
                        {"a/b/c", false},       {"a b/c", false},
                        {"x!#$&+-.^_/y", true}, {std::string(254, 'a') + "/b", false},
                        {"é/b", false}};
  for (const Case& c : cases) EXPECT_EQ(view::isValidMimeType(c.type), c.valid) << c.type;
}

TEST(Clipboard, ProgramsAreRefusedWithoutTheHostsGrant) {
  viewTestApplication();
  auto host = std::make_shared<RecordingHost>();
  TerminalOptions options;
  options.kittyClipboardPolicy.rawValue = KittyClipboardPolicy::all;
  TerminalView view(nullptr, testFont(), options);
  view.setTerminalDelegate(host);
  view.feed("\x1b]5522;type=read:id=r;" + base64("text/plain") + "\x1b\\");
  ASSERT_TRUE(runEventsUntil([&] { return !host->sent.empty(); }));
  EXPECT_NE(host->sent.front().find("status=E"), std::string::npos) << host->sent.front();
  EXPECT_EQ(host->sent.front().find("DATA"), std::string::npos);
}

TEST(Clipboard, PastesFromAnotherProgramSafely) {
  if (!onX11()) GTEST_SKIP() << "needs an X display (the x11 run)";
  ClipboardPeer peer;
  ASSERT_TRUE(peer.ready());
  struct Case {
    const char* modes;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"\x1b[?2004h", "a\nb", "\x1b[200~a\nb\x1b[201~"},
      {"", "ls\nrm", "ls\rrm"}, // refused at first, then sent with the override
      {"", std::string("x\x03y\x1bz"), "x y z"},
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 5);
    fx.view->feed(std::string_view(c.modes));
    settle(*fx.view);
    ASSERT_TRUE(peer.own("clipboard", c.text));
    // The display tells this program of the new owner in its own time; on a loaded machine a
    // paste straight away could still read what the clipboard held before.
    ASSERT_TRUE(runEventsUntil(
        [&] { return QGuiApplication::clipboard()->text() == QString::fromStdString(c.text); }));
    fx.host->sent.clear();
    fx.view->paste();
    EXPECT_EQ(lastSent(*fx.host, *fx.view), c.expected) << c.text;
  }
}

// The text of the peer's `fill`: 80-column lines, then 'y' up to `size` bytes.
std::string filledText(std::size_t size) {
  const std::string line = std::string(79, 'x') + '\n';
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  text.append(size - text.size(), 'y');
  return text;
}

// A paste of some megabytes, which the view copies from the clipboard's buffer stretch by
// stretch, arrives byte for byte whether the owner offers UTF-8 bytes by name or only text.
TEST(Clipboard, ALargePasteFromAnotherProgramArrivesWhole) {
  if (!onX11()) GTEST_SKIP() << "needs an X display (the x11 run)";
  ClipboardPeer peer;
  ASSERT_TRUE(peer.ready());
  const std::size_t size = (std::size_t{3} << 20) + 4321; // no page or stretch boundary
  const std::string expected = "\x1b[200~" + filledText(size) + "\x1b[201~";
  for (const bool textOnly : {false, true}) {
    ViewFixture fx = makeView(20, 5);
    fx.view->feed(std::string_view("\x1b[?2004h"));
    settle(*fx.view);
    int changes = 0;
    QObject counter;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &counter,
                     [&changes] { ++changes; });
    ASSERT_TRUE(peer.fill("clipboard", size, textOnly));
    ASSERT_TRUE(runEventsUntil([&] { return changes > 0; })); // the new owner is known here
    fx.host->sent.clear();
    fx.view->paste();
    const std::string sent = lastSent(*fx.host, *fx.view);
    EXPECT_EQ(sent.size(), expected.size()) << "text only: " << textOnly;
    EXPECT_TRUE(sent == expected)
        << "text only: " << textOnly << ", first difference at "
        << std::mismatch(sent.begin(), sent.end(), expected.begin(), expected.end()).first -
               sent.begin();
  }
}

// Our own clipboard's buffer is shared with the clipboard: pasting it leaves it whole, so a
// second paste and the clipboard itself still hold every byte.
TEST(Clipboard, PastingOurOwnLargeClipboardLeavesItWhole) {
  viewTestApplication();
  const std::string text = filledText((std::size_t{3} << 20) + 4321);
  const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("text/plain;charset=utf-8"), bytes);
  QGuiApplication::clipboard()->setMimeData(mime);
  ViewFixture fx = makeView(20, 5);
  fx.view->feed(std::string_view("\x1b[?2004h"));
  settle(*fx.view);
  const std::string expected = "\x1b[200~" + text + "\x1b[201~";
  for (int paste = 0; paste < 2; ++paste) {
    fx.host->sent.clear();
    fx.view->paste();
    EXPECT_TRUE(lastSent(*fx.host, *fx.view) == expected) << "paste " << paste;
  }
  const QMimeData* now = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->data(QStringLiteral("text/plain;charset=utf-8")) == bytes);
  QGuiApplication::clipboard()->clear();
}

TEST(Clipboard, SelectingSetsPrimaryAndAMiddleClickPastesIt) {
  if (!onX11()) GTEST_SKIP() << "needs an X display (the x11 run)";
  ClipboardPeer peer;
  ASSERT_TRUE(peer.ready());
  ViewFixture fx = makeView(30, 5);
  fx.view->feed(std::string_view("hello world"));
  settle(*fx.view);
  QTest::mouseDClick(fx.view.get(), Qt::LeftButton, {}, cellPoint(*fx.view, 7, 0));
  EXPECT_EQ(peer.read("primary"), "world");

  ASSERT_TRUE(peer.own("primary", "from peer"));
  fx.host->sent.clear();
  QTest::mouseClick(fx.view.get(), Qt::MiddleButton, {}, cellPoint(*fx.view, 2, 2));
  EXPECT_EQ(lastSent(*fx.host, *fx.view), "from peer");

  // copy writes an active selection only
  fx.view->selectAll();
  fx.view->copy();
  EXPECT_EQ(peer.read("clipboard"), "hello world");
  ASSERT_TRUE(peer.own("clipboard", "keep"));
  fx.view->selectNone();
  fx.view->copy();
  EXPECT_EQ(peer.read("clipboard"), "keep");
}

// A host that answers clipboard reads and grants programs the clipboard.
class ClipboardHost final : public TerminalViewDelegate {
public:
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, std::string>> copies; // selection, text
  void sizeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void clipboardCopyTo(TerminalView&, std::span<const std::uint8_t> content,
                       const std::string& selection) override {
    copies.emplace_back(selection, std::string(content.begin(), content.end()));
  }
  void setTerminalTitle(TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(TerminalView&, const std::optional<std::string>&) override {}
  void send(TerminalView&, std::span<const std::uint8_t> data) override {
    sent.emplace_back(data.begin(), data.end());
  }
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  std::optional<std::vector<std::uint8_t>> clipboardRead(TerminalView&) override {
    return std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
  }
  KittyClipboardCapabilities kittyClipboardCapabilities(TerminalView&) override {
    return {KittyClipboardCapabilities::standardRead | KittyClipboardCapabilities::standardWrite};
  }
};

std::unique_ptr<TerminalView> makeClipboardView(const std::shared_ptr<ClipboardHost>& host) {
  viewTestApplication();
  TerminalOptions options;
  options.kittyClipboardPolicy.rawValue = KittyClipboardPolicy::all;
  auto view = std::make_unique<TerminalView>(nullptr, testFont(), options);
  view->setTerminalDelegate(host);
  view->resize(320, 160);
  view->show();
  settle(*view);
  return view;
}

// A program's copy reaches the host with the selection it named, on the main thread.
TEST(Clipboard, AProgramsCopyNamesItsSelectionToTheHost) {
  auto host = std::make_shared<ClipboardHost>();
  auto view = makeClipboardView(host);
  view->feed(std::string_view("\x1b]52;p;aGVsbG8=\x07\x1b]52;;d29ybGQ=\x1b\\"));
  ASSERT_TRUE(runEventsUntil([&] { return host->copies.size() == 2; }));
  EXPECT_EQ(host->copies[0], (std::pair<std::string, std::string>{"p", "hello"}));
  EXPECT_EQ(host->copies[1], (std::pair<std::string, std::string>{"c", "world"}));
}

TEST(Clipboard, AQueryFromTheParseThreadIsAnsweredLaterAsAReply) {
  auto host = std::make_shared<ClipboardHost>();
  auto view = makeClipboardView(host);
  for (int i = 0; i < 40; ++i) view->feed(std::string_view("line\r\n"));
  settle(*view);
  view->scrollUp(5);
  const auto top = [&] {
    return view->terminal()->terminalLock().with(
        [&] { return view->terminal()->buffer().yDisp(); });
  };
  const std::int64_t scrolled = top();
  std::thread parser(
      [feeder = view->sharedFeedSender()] { feeder->feed(std::string_view("\x1b]52;c;?\x07")); });
  parser.join();
  ASSERT_TRUE(runEventsUntil([&] { return !host->sent.empty(); }));
  EXPECT_EQ(host->sent, std::vector<std::string>{"\x1b]52;c;aGVsbG8=\x1b\\"});
  // A reply, not typing: the view stays where the user scrolled.
  settle(*view);
  EXPECT_EQ(top(), scrolled);
}

TEST(Clipboard, KittyPasteEventReadsUnavailableOnceTheClipboardChanged) {
  if (!onX11()) GTEST_SKIP() << "needs an X display (the x11 run)";
  ClipboardPeer peer;
  ASSERT_TRUE(peer.ready());
  auto host = std::make_shared<ClipboardHost>();
  auto view = makeClipboardView(host);
  view->terminal()->terminalLock().with(
      [&] { view->terminal()->kittyClipboardTokenGenerator = [] { return std::string("tok"); }; });
  view->feed(std::string_view("\x1b[?5522h"));
  settle(*view);
  // The view counts the clipboard's changes from the same notice as this counter does.
  int changes = 0;
  QObject counter;
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &counter,
                   [&changes] { ++changes; });
  ASSERT_TRUE(peer.own("clipboard", "pasted"));
  ASSERT_TRUE(runEventsUntil([&] { return changes > 0; })); // the change reaches us
  view->paste();
  ASSERT_TRUE(runEventsUntil([&] { return !host->sent.empty(); }));
  EXPECT_EQ(host->sent.front().rfind("\x1b]5522;type=read:status=OK:pw=" + base64("tok"), 0), 0u)
      << host->sent.front();
  EXPECT_EQ(host->sent.front().find("pasted"), std::string::npos);

  const std::string read = "\x1b]5522;type=read:pw=" + base64("tok") + ":name=" + base64("prog") +
                           ";" + base64("text/plain") + "\x1b\\";
  // read while unchanged: the data
  host->sent.clear();
  view->feed(std::string_view(read));
  ASSERT_TRUE(runEventsUntil([&] {
    settle(*view);
    return !host->sent.empty() && host->sent.back().find("DONE") != std::string::npos;
  }));
  std::string all;
  for (const auto& s : host->sent) all += s;
  EXPECT_NE(all.find(base64("pasted")), std::string::npos) << all;

  host->sent.clear();
  view->paste();
  ASSERT_TRUE(runEventsUntil([&] { return !host->sent.empty(); })); // the paste event went out
  const int before = changes;
  ASSERT_TRUE(peer.own("clipboard", "changed"));
  ASSERT_TRUE(runEventsUntil([&] { return changes > before; }));
  host->sent.clear();
  view->feed(std::string_view(read));
  ASSERT_TRUE(runEventsUntil([&] {
    settle(*view);
    return !host->sent.empty();
  }));
  all.clear();
  for (const auto& s : host->sent) all += s;
  EXPECT_NE(all.find("status=ENOSYS"), std::string::npos) << all;
  EXPECT_EQ(all.find(base64("changed")), std::string::npos) << all;
}

} // namespace
} // namespace vantrel
