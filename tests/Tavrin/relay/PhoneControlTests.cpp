// What a paired phone does with this computer's panes, from end to end through the TLS test
// relay: watching, typing into and sizing terminals, browsing the allowed folders, starting,
// renaming, splitting and closing panes, and reading a session's git changes.
#include "BridgeTestSupport.hpp"
#include "Tavrin/window/TerminalHost.hpp"

#include <QApplication>
#include <fstream>

namespace tavrin {
namespace {

using namespace ossel;
using namespace tavrin::bridgetest;
using Kind = MessageKind;
namespace fs = std::filesystem;

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Drives panes that run small shell scripts, and checks both ends: what the phone's inbox holds
// and what the pane's scrollback shows. Tests that need exact timing leave the clock alone and
// advance the loop by hand.
class PhoneControlTest : public BridgeFixture {
protected:
  PhoneControlTest() {
    home = (folder.path() / "home").string();
    fs::create_directories(*home);
  }

  // A pane running `script` under /bin/sh, on a real pseudo-terminal.
  Uuid pane(const std::string& script, const std::string& title = "pane") {
    const Uuid id = Uuid::random();
    manager.startPane(AgentSession(id, title, "/tmp", AgentKind::shell, AgentStatus::idle,
                                   std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                   std::nullopt, std::nullopt),
                      PaneCommand{"/bin/sh", {"-c", script}, std::nullopt});
    auto workspaces = manager.workspaces();
    workspaces.push_back(Workspace{Uuid::random(), title, "/tmp", PaneNode::leaf(id), id, false,
                                   std::nullopt, false, std::nullopt, std::nullopt});
    manager.setWorkspaces(workspaces);
    return id;
  }
  // Gives the raw bytes the terminal keeps, or an empty string when the session has no snapshot,
  // so waits can poll it from the start.
  std::string scrollback(const Uuid& id) {
    auto snapshot = manager.terminalSnapshot(id);
    return snapshot ? std::string(snapshot->bytes.begin(), snapshot->bytes.end()) : "";
  }
  // A second phone, through approval on a new code.
  std::unique_ptr<TestPhone> anotherPhone(const std::string& name) { return pairedPhone(name); }
  // The pointers lead into the inbox and are dead once a test clears it, so they are collected
  // again after each wait.
  template <MessageKind K> std::vector<const Envelope*> received(const TestPhone& phone) {
    std::vector<const Envelope*> out;
    for (const auto& e : phone.inbox)
      if (e.message().kind() == K) out.push_back(&e);
    return out;
  }
  // Joins live output of one pane in arrival order and leaves snapshots out, so comparing it with
  // a short text also shows that no old output was sent again as live data.
  std::string termBytes(const TestPhone& phone, const Uuid& id) {
    std::string out;
    for (const auto& e : phone.inbox)
      if (e.sessionId() == id)
        if (const auto* data = e.message().get<Kind::termData>())
          out.append(data->begin(), data->end());
    return out;
  }
  // Searches from the newest message back. After inbox.clear() it gives nothing, which tests use
  // to wait for the next error.
  std::optional<ProtocolError> lastError(const TestPhone& phone) {
    for (auto e = phone.inbox.rbegin(); e != phone.inbox.rend(); ++e)
      if (const auto* error = e->message().get<Kind::error>()) return *error;
    return std::nullopt;
  }
};

TEST(TerminalTextTest, ScrollbackTailAndTrailingNewlines) {
  // 200,000 bytes whose last 131,072 have their first line feed at 500.
  std::vector<std::uint8_t> bytes(200'000, 'x');
  // The tail starts at 200,000 - 131,072 = 68,928. The line feed put one byte before it lies
  // outside the tail and must not count.
  const std::size_t tailStart = bytes.size() - PhoneTerminals::snapshotBytes;
  bytes[tailStart - 1] = '\n';
  bytes[tailStart + 500] = '\n';
  // A later line feed, to show that the cut is made at the first one: cutting here would leave
  // 130,471 bytes.
  bytes[tailStart + 600] = '\n';
  auto tail = PhoneTerminals::scrollbackTail(bytes, PhoneTerminals::snapshotBytes);
  // The cut falls just after the line feed at offset 500, so 501 of the 131,072 bytes go and the
  // tail starts on a fresh line.
  EXPECT_EQ(tail.size(), 130'571u);
  EXPECT_EQ(tail.front(), 'x');
  // No line feed in the first 8,192 bytes of the tail: all of it; short ones whole.
  bytes[tailStart + 500] = bytes[tailStart + 600] = 'x';
  // Offset 8,192 is the first one past the searched range of 0 to 8,191, so this line feed must
  // not cause a cut.
  bytes[tailStart + 8192] = '\n';
  EXPECT_EQ(PhoneTerminals::scrollbackTail(bytes, PhoneTerminals::snapshotBytes).size(), 131'072u);
  const std::vector<std::uint8_t> small{'a', '\n', 'b'};
  // Three bytes at a limit of three are not a tail, so the line feed in the middle cuts nothing.
  EXPECT_EQ(PhoneTerminals::scrollbackTail(small, 3), small);

  struct Case {
    std::string input, kept;
    bool trimmed;
  };
  // Carriage returns and line feeds come off the end while more than one byte is left. "\r\n"
  // loses its line feed and keeps "\r", and a lone "\n" stays as it is and counts as not trimmed.
  for (const Case& c : std::vector<Case>{{"ab\r\n", "ab", true},
                                         {"\r\n", "\r", true},
                                         {"\n", "\n", false},
                                         {"a\n\n\r", "a", true},
                                         {"a", "a", false},
                                         {"", "", false}}) {
    const auto bytesIn = asBytes(c.input);
    auto [kept, trimmed] = PhoneTerminals::trimmingTrailingNewlines(bytesIn);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), c.kept) << c.input;
    EXPECT_EQ(trimmed, c.trimmed) << c.input;
  }
}

TEST_F(PhoneControlTest, SnapshotThenLiveOutput) {
  // The child's output is written raw, so the scrollback holds the file's bytes as they are.
  std::string text(200'000, 'x');
  const std::size_t tailStart = text.size() - PhoneTerminals::snapshotBytes;
  // With this line feed the snapshot has to start after 501 bytes of the tail, as in the text test
  // above.
  text[tailStart + 500] = '\n';
  const auto file = folder.path() / "out.txt";
  std::ofstream(file, std::ios::binary) << text;
  // Raw mode also stops the terminal from writing a line feed as two bytes. The last cat sends
  // typed bytes back, which gives the test live output on demand.
  const Uuid id = pane("stty raw -echo; cat '" + file.string() + "'; exec cat");
  // All of the file must be in the scrollback before the phone subscribes; otherwise part of it
  // would arrive as live output and the exact comparisons below would fail.
  ASSERT_TRUE(until([&] { return scrollback(id).size() >= text.size(); }));

  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();
  phone->say(Message::make<Kind::termSubscribe>(), id);
  phone->say(Message::make<Kind::termInput>(bytesOf("echo")), id);
  // Equality, not a search: none of the 200,000 older bytes may come as live data.
  ASSERT_TRUE(until([&] { return termBytes(*phone, id) == "echo"; }, {phone.get()}));
  ASSERT_GE(phone->inbox.size(), 2u);
  const auto* snapshot = phone->inbox[0].message().get<Kind::termSnapshot>();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(phone->inbox[0].sessionId(), id);
  EXPECT_EQ(snapshot->data.size(), 130'571u);
  EXPECT_EQ(snapshot->cols, 80);

  // Unknown sessions and a missing id are refused; only the subscriber hears output.
  phone->say(Message::make<Kind::termSubscribe>(), Uuid::random());
  phone->say(Message::make<Kind::termSubscribe>());
  ASSERT_TRUE(until([&] { return received<Kind::error>(*phone).size() == 2; }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "not_found");
  EXPECT_EQ(lastError(*phone)->message, "Session not found");
  // The error for an unknown session does not carry that session's id in its envelope, so a phone
  // cannot match it to a pane that way.
  EXPECT_FALSE(received<Kind::error>(*phone)[0]->sessionId());

  phone->say(Message::make<Kind::termUnsubscribe>(), id);
  // Lets the unsubscribe take effect before messages are counted, or late output would spoil the
  // count.
  settle({phone.get()});
  const auto before = phone->inbox.size();
  phone->say(Message::make<Kind::termInput>(bytesOf("more")), id);
  // Input is still accepted without a subscription. Waiting for the scrollback proves there was
  // output to send, so the unchanged inbox means it was withheld.
  ASSERT_TRUE(until([&] { return scrollback(id).ends_with("more"); }, {phone.get()}));
  settle({phone.get()});
  EXPECT_EQ(phone->inbox.size(), before);
}

TEST_F(PhoneControlTest, InputEndsWithARealEnterAndLargeInputIsDropped) {
  // cat -v shows a carriage return as ^M, which makes the Enter visible in the scrollback, and raw
  // mode keeps the terminal from turning it into a line feed first.
  const Uuid id = pane("stty raw -echo; exec cat -v");
  bridge = makeBridge();
  auto phone = pairedPhone();
  ASSERT_TRUE(until([&] { return manager.pty(id)->hasProcess(); }));
  settle(); // the child has set its modes

  // The trailing "\r\n" is taken off and becomes one Enter, typed 60 ms after the text.
  phone->say(Message::make<Kind::termInput>(bytesOf("ls\r\n")), id);
  ASSERT_TRUE(until([&] { return scrollback(id).ends_with("ls"); }, {phone.get()}));
  settle();
  EXPECT_EQ(scrollback(id).find("^M"), std::string::npos);
  // The loop's clock moves only by these calls: nothing may happen at 59 ms, and the one
  // millisecond added next makes 60.
  loop.advance(std::chrono::milliseconds(59));
  settle();
  EXPECT_EQ(scrollback(id).find("^M"), std::string::npos);
  loop.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(until([&] { return scrollback(id).ends_with("ls^M"); }));

  const auto length = scrollback(id).size();
  // One byte over the limit of 16,384 drops the whole input, not just the excess; the next message
  // is ignored because it names no session.
  phone->say(Message::make<Kind::termInput>(Bytes(16'385, 'y')), id);
  phone->say(Message::make<Kind::termInput>(bytesOf("z")));
  settle({phone.get()});
  EXPECT_EQ(scrollback(id).size(), length);
  // Exactly at the limit the input passes. cat -v prints "y" unchanged, so the scrollback grows by
  // the same number of bytes.
  phone->say(Message::make<Kind::termInput>(Bytes(16'384, 'y')), id);
  ASSERT_TRUE(until([&] { return scrollback(id).size() == length + 16'384; }, {phone.get()}));
}

// A phone's keystrokes and text sent to a pane pass the terminal's input scanner as the
// keyboard's do, in a live view as the application shows panes: until the Enter a click on the
// prompt's line moves the shell's cursor; once the line is submitted, the program's input gets
// no clicks.
TEST_F(PhoneControlTest, APhonesEnterSubmitsThePromptLikeTheKeyboards) {
  // One application is built on first use and kept for the rest of the process. QApplication keeps
  // referring to argc and argv, so these are static as well.
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "tavrin_relay_tests";
    static char* argv[] = {name, nullptr};
    // Must come before the application is built, which is when Qt picks its platform. The final 0
    // keeps a value the environment already has.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  (void)application;
  // Set before the first pane starts, since the test goes on to reach each pane's terminal through
  // its view.
  manager.setTerminalFactory(window::viewTerminalFactory(nullptr));
  bridge = makeBridge();
  auto phone = pairedPhone();
  // Keys typed on the phone, and text sent to the pane (the phone's chat, a drop).
  const struct {
    const char* name;
    bool typed;
  } cases[] = {{"phone keys", true}, {"sent text", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints the marks a shell puts around its prompt: A before it, with cl=line for clicks within
    // the line, and B where the input begins.
    const Uuid id = pane("stty raw -echo; printf '\\033]133;A;cl=line\\007$ \\033]133;B\\007'; "
                         "exec cat -v");
    const auto& terminal = window::ViewPaneTerminal::of(*manager.pty(id))->view()->terminal();
    // Handles waiting Qt events first, then asks about a single click while holding the terminal's
    // lock, because the terminal may be changing at the same time.
    const auto clickReachesTheShell = [&] {
      QCoreApplication::processEvents();
      vantrel::SemanticPromptPointerSnapshot click;
      click.clickCount = 1;
      click.pressWasSemanticEligible = true;
      return terminal->terminalLock().with(
          [&] { return terminal->mightRouteSemanticPromptClick({}, click); });
    };
    ASSERT_TRUE(until(clickReachesTheShell));
    settle(); // the child has set its modes

    // The phone sends its Enter as a message of its own. sendText types the Enter itself after
    // returnKeyDelay, so that case moves the loop's clock instead. Both check that the text alone
    // leaves the prompt open.
    if (c.typed) {
      phone->say(Message::make<Kind::termInput>(bytesOf("ls")), id);
      ASSERT_TRUE(until([&] { return scrollback(id).ends_with("ls"); }, {phone.get()}));
      EXPECT_TRUE(clickReachesTheShell());
      phone->say(Message::make<Kind::termInput>(bytesOf("\r")), id);
    } else {
      ASSERT_FALSE(manager.sendText("ls", id));
      ASSERT_TRUE(until([&] { return scrollback(id).ends_with("ls"); }, {phone.get()}));
      EXPECT_TRUE(clickReachesTheShell());
      loop.advance(SessionManager::returnKeyDelay);
    }
    // The program showing ^M proves that the Enter went all the way through, so the click is not
    // asked about too early.
    ASSERT_TRUE(until([&] { return scrollback(id).ends_with("ls^M"); }, {phone.get()}));
    EXPECT_FALSE(clickReachesTheShell());
  }
}

TEST_F(PhoneControlTest, TheLatestWatchingPhoneSizesTheTerminal) {
  // The pane keeps printing the size its own terminal reports, so the test sees what the child
  // sees, not just what the bridge has recorded.
  const Uuid id = pane("while :; do stty size; sleep 0.02; done");
  bridge = makeBridge();
  auto a = pairedPhone("A");
  auto b = anotherPhone("B");
  // Takes the last complete line, between the last two line ends, because output may stop in
  // mid-line: "24 80\r\n30 6" gives "24 80".
  auto size = [&] {
    const std::string text = scrollback(id);
    const auto end = text.rfind("\r\n");
    if (end == std::string::npos) return std::string();
    const auto start = text.rfind("\r\n", end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 2,
                       end - (start == std::string::npos ? 0 : start + 2));
  };
  const PaneDimensions own = manager.pty(id)->terminal().dimensions();
  // stty prints rows before columns, the other way round from TermSize, so TermSize{60, 30} shows
  // up as "30 60".
  const std::string desktop = std::to_string(own.rows) + " " + std::to_string(own.columns);
  auto sizeBecomes = [&](const std::string& expected) {
    return until([&] { return size() == expected; }, {a.get(), b.get()});
  };
  ASSERT_TRUE(sizeBecomes(desktop));

  // Not watching yet: ignored.
  a->say(Message::make<Kind::termResize>(TermSize{50, 20}), id);
  settle({a.get(), b.get()});
  EXPECT_EQ(size(), desktop);
  EXPECT_TRUE(bridge->terminals().sizeOwners().empty());

  a->say(Message::make<Kind::termSubscribe>(), id);
  b->say(Message::make<Kind::termSubscribe>(), id);
  // Below the smallest size, both values are raised: 10 columns become 20, and 3 rows become 6.
  a->say(Message::make<Kind::termResize>(TermSize{10, 3}), id);
  ASSERT_TRUE(sizeBecomes("6 20"));
  // Above the largest size they are lowered to 400 columns and 200 rows.
  a->say(Message::make<Kind::termResize>(TermSize{1000, 1000}), id);
  ASSERT_TRUE(sizeBecomes("200 400"));
  b->say(Message::make<Kind::termResize>(TermSize{60, 30}), id);
  ASSERT_TRUE(sizeBecomes("30 60"));
  // The size belongs to the other phone by now, so this one leaving must not give it back to the
  // desktop.
  a->say(Message::make<Kind::termUnsubscribe>(), id);
  settle({a.get(), b.get()});
  EXPECT_EQ(size(), "30 60");
  EXPECT_EQ(bridge->terminals().sizeOwners().at(id), b->id());

  // A new handshake gives the size back and ends the subscription.
  b->handshake();
  ASSERT_TRUE(sizeBecomes(desktop));
  // The pane may show the size before the phone has the computer's answer to its handshake.
  ASSERT_TRUE(until([&] { return b->ready; }, {a.get(), b.get()}));
  // The new handshake ended the subscription, so this phone is ignored just like one that never
  // watched.
  b->say(Message::make<Kind::termResize>(TermSize{60, 30}), id);
  settle({a.get(), b.get()});
  EXPECT_EQ(size(), desktop);

  // So does resetting the pairing.
  b->say(Message::make<Kind::termSubscribe>(), id);
  b->say(Message::make<Kind::termResize>(TermSize{70, 30}), id);
  ASSERT_TRUE(sizeBecomes("30 70"));
  bridge->resetPairing();
  ASSERT_TRUE(sizeBecomes(desktop));
  EXPECT_TRUE(manager.remoteSizes().empty());
}

TEST_F(PhoneControlTest, TenMebibytesArriveWholeAndInOrder) {
  std::string text(10 * 1024 * 1024, '\0');
  // The letters repeat every 26 bytes, and i / 4093 shifts that pattern by one every 4,093 bytes.
  // A lost or swapped block therefore shows, even where its length is a multiple of 26.
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  const auto file = folder.path() / "big.txt";
  std::ofstream(file, std::ios::binary) << text;
  // read holds the file back until the phone has subscribed, so all of it comes as live output.
  // The sleep keeps the pane open afterwards.
  const Uuid id = pane("stty raw -echo; read go; cat '" + file.string() + "'; exec sleep 60");
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();
  ASSERT_TRUE(until([&] { return manager.pty(id)->hasProcess(); }));
  settle();
  phone->say(Message::make<Kind::termSubscribe>(), id);
  // A real line feed is needed to end the read, since raw mode does not turn a carriage return
  // into one.
  phone->say(Message::make<Kind::termInput>(bytesOf("\n")), id);
  std::size_t bytes = 0;
  ASSERT_TRUE(until(
      [&] {
        bytes = 0;
        // The sizes are added up again on each check, which is cheaper than joining ten mebibytes
        // every time; the content is compared once at the end.
        for (const auto* e : received<Kind::termData>(*phone))
          bytes += e->message().get<Kind::termData>()->size();
        return bytes >= text.size();
      },
      {phone.get()}, std::chrono::seconds(120)));
  EXPECT_TRUE(termBytes(*phone, id) == text);
  // Only the snapshot of the subscription itself: a second would mean that the phone fell behind
  // and output was skipped.
  EXPECT_EQ(received<Kind::termSnapshot>(*phone).size(), 1u);
  // The large output has to be split, so that each sealed message stays within the bridge's limit.
  for (const auto& frame : frames) {
    if (const auto* msg = std::get_if<RelayOutbound::Msg>(&frame.value())) {
      EXPECT_LE(msg->payload.size(), RelayBridge::maxSealedBytes);
    }
  }
}

TEST_F(PhoneControlTest, APhoneThatFellBehindGetsASnapshotNotAGap) {
  // Output of eight-byte numbered lines, far more than the relay link and the bridge hold.
  constexpr int lines = 3'000'000;
  // seq -w pads to seven digits, which with the line feed makes eight bytes a line and 24,000,000
  // in all. Raw mode matters here: a carriage return before each line feed would make it nine.
  const Uuid id =
      pane("stty raw -echo; read go; seq -w 0 " + std::to_string(lines - 1) + "; exec cat");
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();
  ASSERT_TRUE(until([&] { return manager.pty(id)->hasProcess(); }));
  settle();
  phone->say(Message::make<Kind::termSubscribe>(), id);
  // The first snapshot must be in before the link is held, so that the next one can only come from
  // falling behind.
  ASSERT_TRUE(
      until([&] { return received<Kind::termSnapshot>(*phone).size() == 1; }, {phone.get()}));

  // The relay stops reading this computer's link while the child writes.
  ASSERT_TRUE(relay.holdFrames(phone->desktopPeer, true));
  // Typed straight into the pane, so starting the output does not depend on the relay.
  manager.pty(id)->send(bytesOf("\n"));
  const std::string last = std::to_string(lines - 1) + "\n";
  // The child finishes while the link is held, so the scrollback already has the end of the output
  // when the second snapshot is made.
  ASSERT_TRUE(until([&] { return scrollback(id).ends_with(last); }, {phone.get()},
                    std::chrono::seconds(300)));
  EXPECT_TRUE(bridge->isCongested());
  ASSERT_TRUE(relay.holdFrames(phone->desktopPeer, false));
  ASSERT_TRUE(until([&] { return received<Kind::termSnapshot>(*phone).size() == 2; }, {phone.get()},
                    std::chrono::seconds(120)));
  phone->say(Message::make<Kind::termInput>(bytesOf("live")), id);
  ASSERT_TRUE(until([&] { return termBytes(*phone, id).ends_with("live"); }, {phone.get()}));

  // What came before the snapshot is the output's start, unbroken; the snapshot holds its end;
  // live output follows.
  std::string before, after;
  // Stays null until a snapshot turns up that is not the first message, and so also decides
  // whether live data counts as before or after it.
  const TermSnapshot* resync = nullptr;
  for (const auto& e : phone->inbox) {
    if (const auto* snapshot = e.message().get<Kind::termSnapshot>()) {
      if (&e != &phone->inbox.front()) resync = snapshot;
    } else if (const auto* data = e.message().get<Kind::termData>()) {
      (resync ? after : before).append(data->begin(), data->end());
    }
  }
  ASSERT_TRUE(resync);
  ASSERT_GT(before.size(), 0u);
  // Less than the whole output must have come through before the snapshot; otherwise nothing was
  // skipped and the test would prove nothing.
  ASSERT_LT(before.size(), static_cast<std::size_t>(lines) * 8);
  for (std::size_t line = 0; line < before.size() / 8; ++line) {
    std::string expected = std::to_string(line);
    expected = std::string(7 - expected.size(), '0') + expected + "\n";
    ASSERT_EQ(before.substr(line * 8, 8), expected) << line;
  }
  const std::string tail(resync->data.begin(), resync->data.end());
  EXPECT_TRUE(tail.ends_with(last));
  // Nothing that the snapshot already covers may follow it as live data, so only the typed word is
  // left.
  EXPECT_EQ(after, "live");
}

TEST_F(PhoneControlTest, BrowsingAllowedFoldersAtALimitedRate) {
  fs::create_directories(fs::path(*home) / "proj" / "a2");
  fs::create_directories(fs::path(*home) / "proj" / "a10");
  bridge = makeBridge();
  auto phone = pairedPhone();
  auto other = anotherPhone("Other");
  // The clock stands still here, so all eleven requests fall within the same second and one
  // exceeds the limit of ten.
  for (int i = 0; i < 11; ++i)
    phone->say(Message::make<Kind::dirList>(DirectoryListRequest{"~/proj"}));
  // Another phone asks in that same second and is answered, as the limit is kept for each phone by
  // itself. Without a path it gets the list of allowed folders.
  other->say(Message::make<Kind::dirList>(DirectoryListRequest{std::nullopt}));
  auto listings = [&](TestPhone& p) { return received<Kind::dirListing>(p); };
  ASSERT_TRUE(until([&] { return listings(*phone).size() == 11 && listings(*other).size() == 1; },
                    {phone.get(), other.get()}));
  std::size_t busy = 0, listed = 0;
  for (const auto* e : listings(*phone)) {
    const auto& listing = *e->message().get<Kind::dirListing>();
    if (listing.error == "Too many requests. Try again in a moment.") {
      ++busy;
      EXPECT_EQ(listing.requested, "~/proj");
    } else {
      ++listed;
      EXPECT_EQ(listing.displayPath, "~/proj");
      ASSERT_EQ(listing.entries.size(), 2u);
      // Numbers in names sort by value: compared letter by letter, "a10" would come before "a2".
      EXPECT_EQ(listing.entries[0].name, "a2");
    }
  }
  EXPECT_EQ(busy, 1u);
  EXPECT_EQ(listed, 10u);
  const auto& root = *listings(*other)[0]->message().get<Kind::dirListing>();
  ASSERT_EQ(root.entries.size(), 1u);
  EXPECT_EQ(root.entries[0].name, "~");

  // A second later the phone may ask again; a path too long is cut, then refused.
  loop.advance(std::chrono::seconds(1));
  // The path has 5,002 characters and comes back cut to 4,096 in the refusal.
  phone->say(Message::make<Kind::dirList>(DirectoryListRequest{"~/" + std::string(5000, 'a')}));
  ASSERT_TRUE(until([&] { return listings(*phone).size() == 12; }, {phone.get()}));
  const auto& cut = *listings(*phone).back()->message().get<Kind::dirListing>();
  EXPECT_EQ(cut.error, "This folder isn't one this computer lets phones open.");
  EXPECT_EQ(cut.requested->size(), 4096u);
}

TEST_F(PhoneControlTest, StartingSessionsOnlyInAllowedFolders) {
  const fs::path project = fs::path(*home) / "project";
  fs::create_directories(project);
  fs::create_directories(folder.path() / "outside");
  const Uuid kept = Uuid::random(), vanished = Uuid::random();
  // Knows a single account and only for Claude, so a shell start and the vanished account both end
  // up without one.
  manager.resolveAccountId = [&](AgentKind agent, const std::optional<Uuid>& requested) {
    return agent == AgentKind::claude && requested == kept ? requested : std::nullopt;
  };
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  auto phone = pairedPhone();
  const ClaudeLaunchOptions bypass(std::string("opus"), ClaudePermissionMode::bypassPermissions);

  struct Case {
    SessionCreate request;
    // The stored text of the setting; when absent, the setting is removed, and bypassing
    // permissions is then still allowed.
    std::optional<std::string> allowBypass;
    std::string title;
    std::optional<ClaudeLaunchOptions> launch;
    std::optional<Uuid> account;
  };
  // The shell gets the folder's name for its blank title and loses the launch options and account.
  // The second case has its path trimmed and its title cut from 100 to 80 characters. In the third
  // the setting takes away the bypass mode but leaves the model.
  const std::vector<Case> cases{
      {{"~/project", AgentKind::shell, "  \n", kept, bypass}, {}, "project", {}, {}},
      {{" ~/project/ ", AgentKind::claude, std::string(100, 't'), kept, bypass},
       {},
       std::string(80, 't'),
       bypass,
       kept},
      {{project.string(), AgentKind::claude, "No bypass", vanished, bypass},
       "false",
       "No bypass",
       ClaudeLaunchOptions(std::string("opus"), std::nullopt),
       {}},
  };
  for (const auto& c : cases) {
    if (c.allowBypass)
      defaults.setString("allowBypassPermissions", *c.allowBypass);
    else
      defaults.remove("allowBypassPermissions");
    const auto count = manager.workspaces().size();
    phone->say(Message::make<Kind::sessionCreate>(c.request));
    ASSERT_TRUE(until([&] { return manager.workspaces().size() == count + 1; }, {phone.get()}));
    const Workspace& made = manager.workspaces().back();
    EXPECT_EQ(manager.selectedWorkspaceId(), made.id);
    EXPECT_EQ(made.title, c.title);
    EXPECT_EQ(made.cwd, project.string());
    const auto session = *manager.session(made.layout.leafIds().at(0));
    EXPECT_EQ(session.title(), c.title);
    EXPECT_EQ(session.cwd(), project.string());
    EXPECT_EQ(session.launch(), c.launch) << c.title;
    EXPECT_EQ(session.accountId(), c.account) << c.title;
  }
  // Each start was saved and every phone told.
  ASSERT_TRUE(
      until([&] { return received<Kind::workspaceList>(*phone).size() >= 3; }, {phone.get()}));
  // Saves may still be waiting, so they are written out before the store is read back.
  manager.flushSaves();
  EXPECT_EQ(manager.store().load()->workspaces.size(), 3u);

  struct Refusal {
    std::string cwd, code, message;
  };
  const std::string outside = (folder.path() / "outside").string();
  // The second path would come out as the allowed project folder if ".." were worked out, yet it
  // is refused. The third is cut to 200 characters in the message: nine for "/nowhere/" and 191
  // more.
  for (const auto& r : std::vector<Refusal>{
           {outside, "cwd_not_allowed",
            "This computer doesn't let phones open \u201C" + outside +
                "\u201D. Add it on this computer in Settings \u2192 Phone."},
           {"~/.ssh/../project", "bad_cwd", "Folder not found on this computer: ~/.ssh/../project"},
           {"/nowhere/" + std::string(300, 'n'), "bad_cwd",
            "Folder not found on this computer: /nowhere/" + std::string(191, 'n')},
       }) {
    phone->say(
        Message::make<Kind::sessionCreate>(SessionCreate{r.cwd, AgentKind::shell, {}, {}, {}}));
    ASSERT_TRUE(until([&] { return lastError(*phone) && lastError(*phone)->code == r.code; },
                      {phone.get()}));
    EXPECT_EQ(lastError(*phone)->message, r.message);
    // Two refusals in a row share the code bad_cwd, so without clearing, the earlier error would
    // end the wait for the later one.
    phone->inbox.clear();
  }
  EXPECT_EQ(manager.workspaces().size(), 3u);

  // Six starts so far this minute; splits count too. The eleventh is refused.
  const Uuid first = manager.workspaces().front().layout.leafIds().at(0);
  // Three sessions made and three refused are six starts, and these four splits bring them to ten.
  for (int i = 0; i < 4; ++i)
    phone->say(Message::make<Kind::sessionSplit>(SessionSplit{AgentKind::shell}), first);
  phone->say(
      Message::make<Kind::sessionCreate>(SessionCreate{"~/project", AgentKind::shell, {}, {}, {}}));
  ASSERT_TRUE(until([&] { return lastError(*phone).has_value(); }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "busy");
  EXPECT_EQ(lastError(*phone)->message, "Too many requests. Try again in a moment.");
  // All four splits were carried out, since the first pane and four new ones make five.
  EXPECT_EQ(manager.workspaces().front().layout.leafIds().size(), 5u);
  EXPECT_EQ(manager.workspaces().size(), 3u);
  loop.advance(std::chrono::minutes(1));
  phone->say(
      Message::make<Kind::sessionCreate>(SessionCreate{"~/project", AgentKind::shell, {}, {}, {}}));
  ASSERT_TRUE(until([&] { return manager.workspaces().size() == 4; }, {phone.get()}));
}

TEST_F(PhoneControlTest, RenameSplitCloseAndArrange) {
  const Uuid a = pane("exec sleep 60", "alpha");
  const Uuid b = pane("exec sleep 60", "beta");
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  auto phone = pairedPhone();

  phone->say(Message::make<Kind::sessionRename>(SessionRename{"  Renamed  "}), a);
  phone->say(Message::make<Kind::sessionRename>(SessionRename{"   "}), b);
  phone->say(Message::make<Kind::sessionRename>(SessionRename{"x"}), Uuid::random());
  ASSERT_TRUE(until([&] { return manager.workspaces()[0].title == "Renamed"; }, {phone.get()}));
  // The blank title and the unknown session get no answer to wait for, so time is given for them
  // to be handled before the title is checked.
  settle({phone.get()});
  EXPECT_EQ(manager.workspaces()[1].title, "beta");

  phone->say(Message::make<Kind::sessionSplit>(SessionSplit{AgentKind::shell}), a);
  ASSERT_TRUE(
      until([&] { return manager.workspaces()[0].layout.leafIds().size() == 2; }, {phone.get()}));
  EXPECT_EQ(manager.workspaces()[0].layout.leafIds()[0], a);
  phone->say(Message::make<Kind::sessionSplit>(SessionSplit{AgentKind::shell}), Uuid::random());
  ASSERT_TRUE(until([&] { return lastError(*phone).has_value(); }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "not_found");
  EXPECT_EQ(lastError(*phone)->message, "That pane is no longer open on this computer.");

  // A split the desktop's screen has no room for is refused, as the desktop refuses its own.
  std::vector<std::pair<Uuid, SplitAxis>> asked;
  // Notes each question and always says no, so the test can check that the split was asked about
  // once, with the right pane and axis.
  manager.splitHasRoom = [&](const Uuid& pane, SplitAxis axis) {
    asked.emplace_back(pane, axis);
    return false;
  };
  phone->inbox.clear();
  phone->say(Message::make<Kind::sessionSplit>(SessionSplit{AgentKind::shell}), a);
  ASSERT_TRUE(until([&] { return lastError(*phone).has_value(); }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "no_room");
  EXPECT_EQ(lastError(*phone)->message,
            "There is no room on this computer's screen for another pane beside that one.");
  EXPECT_EQ(asked, (std::vector<std::pair<Uuid, SplitAxis>>{{a, SplitAxis::horizontal}}));
  EXPECT_EQ(manager.workspaces()[0].layout.leafIds().size(), 2u);
  manager.splitHasRoom = nullptr;

  // Requests that change nothing tell no phone and write nothing: closing an unknown pane,
  // renaming to the title it has.
  settle({phone.get()});
  // Writes out what earlier steps left waiting before the file's time is taken; a late save of
  // theirs would look like a change made by the requests below.
  manager.flushSaves();
  const auto workspacesFile = folder.path() / "workspaces.json";
  const auto written = std::filesystem::last_write_time(workspacesFile);
  phone->inbox.clear();
  phone->say(Message::make<Kind::sessionKill>(), Uuid::random());
  phone->say(Message::make<Kind::sessionRename>(SessionRename{"Renamed"}), a);
  settle({phone.get()});
  manager.flushSaves();
  EXPECT_EQ(phone->kinds(), std::vector<MessageKind>{});
  EXPECT_EQ(std::filesystem::last_write_time(workspacesFile), written);

  // Closing the last pane of a workspace removes it; every phone hears of both.
  phone->inbox.clear();
  phone->say(Message::make<Kind::sessionKill>(), b);
  ASSERT_TRUE(until([&] { return manager.workspaces().size() == 1; }, {phone.get()}));
  ASSERT_TRUE(until([&] { return !received<Kind::workspaceList>(*phone).empty(); }, {phone.get()}));
  ASSERT_EQ(received<Kind::sessionRemoved>(*phone).size(), 1u);
  EXPECT_EQ(received<Kind::sessionRemoved>(*phone)[0]->sessionId(), b);
  EXPECT_EQ(
      received<Kind::workspaceList>(*phone).back()->message().get<Kind::workspaceList>()->size(),
      1u);
  EXPECT_FALSE(manager.pty(b));

  // Workspace and folder actions are the sidebar's own, and saved.
  const Uuid folderId = Uuid::random();
  const Uuid workspace = manager.workspaces()[0].id;
  // The phone chooses the new folder's id and sends it with the command.
  phone->say(Message::make<Kind::folderAction>(
      FolderAction{folderId, FolderCommand{FolderCommand::Create{"Work", {}}}}));
  phone->say(Message::make<Kind::workspaceAction>(
      WorkspaceAction{workspace, WorkspaceCommand{WorkspaceCommand::Pin{true}}}));
  ASSERT_TRUE(until([&] { return manager.workspaces()[0].isPinned && !manager.folders().empty(); },
                    {phone.get()}));
  manager.flushSaves();
  const auto saved = manager.store().load();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->workspaces[0].isPinned);
  EXPECT_EQ(saved->folders->at(0).name, "Work");
}

class PhoneGitTest : public PhoneControlTest {
protected:
  // Each argument is put in single quotes, so it must not contain one itself. The identity is
  // passed on every call because commits need it. A failed ASSERT here returns from this helper
  // only, and the test goes on.
  void git(const std::vector<std::string>& args, bool mayFail = false) {
    std::string command = "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@t";
    for (const auto& a : args) command += " '" + a + "'";
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (!mayFail) {
      ASSERT_EQ(status, 0) << command;
    }
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(repo / name, std::ios::binary) << text;
  }
  // A failure takes the place of the command, so no process is started: git requests need only the
  // session's folder.
  Uuid sessionIn(const fs::path& where) {
    const Uuid id = Uuid::random();
    manager.startPane(AgentSession(id, "git", where.string(), AgentKind::shell, AgentStatus::idle,
                                   std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                   std::nullopt, std::nullopt),
                      failure(std::string("not started")));
    return id;
  }
  fs::path repo = folder.path() / "repo";
};

TEST_F(PhoneGitTest, StatusAndDiffsOfARealRepository) {
  fs::create_directories(repo);
  // Names the first branch, so the expected "main" does not depend on the git settings of the
  // computer.
  git({"init", "-q", "-b", "main"});
  write("old.txt", "one\ntwo\nthree\n");
  // The name reads like a git option. Taken as one, it would make git write its diff to a file
  // called x, which the test later checks is not there.
  write("--output=x", "safe\n");
  write("both.txt", "base\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "side"});
  write("both.txt", "side\n");
  git({"commit", "-q", "-am", "side"});
  git({"checkout", "-q", "main"});
  write("both.txt", "main\n");
  git({"commit", "-q", "-am", "main"});
  git({"merge", "-q", "side"}, true); // stops at the conflict
  git({"mv", "old.txt", "new.txt"});
  write("--output=x", "changed\n");
  // A diff of control characters: each one is six bytes once escaped in JSON.
  std::string control;
  // The bytes run from 1 to 8 with a line feed after every 63. There is no zero byte, which would
  // make git treat the file as binary and show no text.
  for (std::size_t i = 0; control.size() < 150'000; ++i)
    control += i % 64 == 63 ? '\n' : static_cast<char>(1 + i % 8);
  write("control.txt", control);
  // With the four other changed files this makes 604, more than the 500 a reply holds.
  for (int i = 0; i < 600; ++i) write("u" + std::to_string(1000 + i) + ".txt", "u");
  const Uuid id = sessionIn(repo);
  const Uuid plain = sessionIn(folder.path());

  bridge = makeBridge();
  auto phone = pairedPhone();
  phone->say(Message::make<Kind::gitStatusRequest>(), id);
  phone->say(Message::make<Kind::gitStatusRequest>(), plain);
  phone->say(Message::make<Kind::gitStatusRequest>(), Uuid::random());
  ASSERT_TRUE(until([&] { return received<Kind::gitStatus>(*phone).size() == 2; }, {phone.get()}));
  // The unknown session gets no status reply; the pause gives a third one the chance to show up
  // before the count is checked again.
  settle({phone.get()});
  ASSERT_EQ(received<Kind::gitStatus>(*phone).size(), 2u);
  for (const auto* e : received<Kind::gitStatus>(*phone)) {
    const auto& reply = *e->message().get<Kind::gitStatus>();
    if (e->sessionId() == plain) {
      EXPECT_FALSE(reply.branch);
      EXPECT_TRUE(reply.files.empty());
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error, "This folder isn't inside a git repository.");
      continue;
    }
    EXPECT_EQ(e->sessionId(), id);
    EXPECT_EQ(reply.branch, "main");
    EXPECT_FALSE(reply.error);
    ASSERT_EQ(reply.files.size(), 500u);
    std::map<std::string, std::string> symbols;
    // The conflict, the rename and the modified file must all be among the 500 kept, so the
    // untracked files must not crowd them out. A rename is listed under its new path alone.
    for (const auto& f : reply.files) symbols[f.path] = f.symbol;
    EXPECT_EQ(symbols["both.txt"], "!");
    EXPECT_EQ(symbols["new.txt"], "R");
    EXPECT_EQ(symbols["--output=x"], "M");
    EXPECT_FALSE(symbols.contains("old.txt"));
  }

  phone->inbox.clear();
  struct Case {
    std::string path;
    std::optional<std::string> contains; // absent: "not_found"
    bool truncated = false;
  };
  // old.txt exists only as the source of the rename, so it is refused like a path that never
  // existed. control.txt is too large for one reply and comes back cut.
  const std::vector<Case> cases{
      {"--output=x", "+changed", false}, {"new.txt", "new.txt", false},
      {"old.txt", std::nullopt, false},  {"never.txt", std::nullopt, false},
      {"control.txt", "\x01", true},
  };
  for (const auto& c : cases) {
    // Makes the first message in the inbox the answer to this request, and ends the use of the
    // previous round's references.
    phone->inbox.clear();
    phone->say(Message::make<Kind::gitDiffRequest>(GitDiffRequest{c.path}), id);
    ASSERT_TRUE(until([&] { return !phone->inbox.empty(); }, {phone.get()})) << c.path;
    const auto& e = phone->inbox[0];
    if (!c.contains) {
      EXPECT_EQ(e.message().get<Kind::error>()->message, "That file is no longer changed.")
          << c.path;
      EXPECT_FALSE(e.sessionId());
      continue;
    }
    const auto* diff = e.message().get<Kind::gitDiff>();
    ASSERT_TRUE(diff) << c.path;
    EXPECT_EQ(e.sessionId(), id);
    EXPECT_EQ(diff->path, c.path);
    EXPECT_NE(diff->text.find(*c.contains), std::string::npos) << c.path;
    EXPECT_EQ(diff->isTruncated, c.truncated) << c.path;
  }
  EXPECT_FALSE(fs::exists(repo / "x"));

  // Two git commands at a time per phone; a third waits for neither.
  phone->inbox.clear();
  for (const Kind kind : {Kind::gitStatusRequest, Kind::gitStatusRequest, Kind::gitStatusRequest,
                          Kind::gitDiffRequest}) {
    const auto message = kind == Kind::gitDiffRequest
                             ? Message::make<Kind::gitDiffRequest>(GitDiffRequest{"new.txt"})
                             : Message::make<Kind::gitStatusRequest>();
    // Handed to the bridge directly and one after another, without waiting in between, so the
    // later requests come while the first two are still running.
    bridge->handleEnvelope(Envelope(Uuid::random(), id, message), phone->id());
  }
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 4; }, {phone.get()}));
  std::size_t busy = 0;
  for (const auto& e : phone->inbox) {
    // A refused status request is answered by a status that carries the error, while a refused
    // diff gets an error message, so both forms are counted.
    if (const auto* status = e.message().get<Kind::gitStatus>())
      busy += status->error == "Too many requests. Try again in a moment.";
    if (const auto* error = e.message().get<Kind::error>())
      busy +=
          error->code == "busy" && error->message == "Too many requests. Try again in a moment.";
  }
  // Two of the four requests run and the other two are turned away.
  EXPECT_EQ(busy, 2u);
}

} // namespace
} // namespace tavrin
