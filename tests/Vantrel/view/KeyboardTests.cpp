// Keys into a live view: tables of QTest keys to the bytes the host receives in legacy and
// Kitty modes, shortcut routing, held keys, layouts known only by scan code, focus reports
// and input-method composition.
#include "Vantrel/view/KeyboardInput.hpp"
#include "Vantrel/view/MarkedTextOverlay.hpp"
#include "tests/Vantrel/view/ViewTestSupport.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QAction>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace vantrel::testing {
namespace {

// One row of a key table. runCases builds a fresh view for it, feeds the setup, delivers the key
// and compares everything the host received, in the notation of readable(), with the expected
// string. An empty setup leaves the terminal in its default modes.
struct KeyCase {
  const char* name;
  const char* setup; // fed to the terminal first
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  std::string expected; // ESC written as "^["
  // With a text, the press and release go straight to the view with that text and no
  // separate modifier key events.
  const char* text = nullptr;
};

// Makes control bytes visible in expectations and failure messages: ESC then 0x01 becomes
// "^[<01>". The loop variable is unsigned because bytes of UTF-8 text from 0x80 up could otherwise
// be negative and be taken for control bytes; this way they pass through unchanged.
std::string readable(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b == 0x1b)
      out += "^[";
    else if (b < 0x20 || b == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", b);
      out += hex;
    } else
      out += static_cast<char>(b);
  }
  return out;
}

// Joins before translating, so a test checks the bytes and their order but not how they were split
// into separate sends.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return readable(out);
}

// Feeds the setup, lets replies go by and forgets them.
void prepare(ViewFixture& fx, const char* setup) {
  // The order matters: the lists are cleared only after the view has settled, or a reply to the
  // setup would be counted as key output. The terminal's modes and text stay, so repeated calls on
  // one view build on each other.
  fx.view->feed(std::string_view(setup));
  settle(*fx.view);
  fx.host->sent.clear();
  fx.host->calls.clear();
}

// Lets a release that waits for a possible auto-repeat partner go out.
void settleReleases(TerminalView& view) {
  // A release may be held back to see whether a press follows, so output read straight after a key
  // may lack it. The assertion returns only from this helper; a calling test goes on and has to
  // notice through its own checks.
  ASSERT_TRUE(runEventsUntil([&] { return !view.keyboard().releasePending(); }));
  settle(view);
}

// Runs each row in a view of its own, so that a mode set by one setup cannot change the next row's
// bytes.
void runCases(std::span<const KeyCase> cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ViewFixture fx = makeView(20, 5);
    prepare(fx, c.setup);
    if (c.text) {
      // Press and release carry the same text. The events live on the stack, which is fine because
      // sendEvent delivers them before it returns.
      for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, c.key, c.modifiers, QString::fromUtf8(c.text));
        QApplication::sendEvent(fx.view.get(), &event);
      }
    } else {
      QTest::keyClick(fx.view.get(), c.key, c.modifiers);
    }
    // Rows that ask for event types expect the release in the output, so the comparison has to
    // wait for it.
    settleReleases(*fx.view);
    EXPECT_EQ(joined(fx.host->sent), c.expected);
  }
}

TEST(Keyboard, LegacyKeys) {
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  // Modifiers in a sequence are 1 plus Shift 1, Alt 2 and Ctrl 4, so Ctrl+Left carries 1 + 4 = 5.
  // Ctrl with a letter keeps the low five bits: "a" is 0x61 and becomes 0x01. By the same rule
  // Ctrl+[ is 0x1B, which shows as a bare "^[". Alt puts an ESC in front, as in "^[<7F>" for
  // Alt+Backspace.
  const KeyCase cases[] = {
      {"up", "", Qt::Key_Up, none, "^[[A"},
      {"up, cursor keys", "\x1b[?1h", Qt::Key_Up, none, "^[OA"},
      {"alt left", "", Qt::Key_Left, Qt::AltModifier, "^[b"},
      {"alt right", "", Qt::Key_Right, Qt::AltModifier, "^[f"},
      {"ctrl left", "", Qt::Key_Left, Qt::ControlModifier, "^[[1;5D"},
      {"ctrl space", "", Qt::Key_Space, Qt::ControlModifier, "<00>"},
      {"ctrl slash", "", Qt::Key_Slash, Qt::ControlModifier, "<1F>"},
      // Ctrl+_ as a US keyboard delivers it (readline's and Emacs' undo).
      {"ctrl shift minus", "", Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier, "<1F>"},
      {"ctrl 8", "", Qt::Key_8, Qt::ControlModifier, "<7F>"},
      {"ctrl a", "", Qt::Key_A, Qt::ControlModifier, "<01>"},
      {"ctrl [", "", Qt::Key_BracketLeft, Qt::ControlModifier, "^["},
      {"shift tab", "", Qt::Key_Backtab, Qt::ShiftModifier, "^[[Z"},
      {"tab", "", Qt::Key_Tab, none, "<09>"},
      {"f13", "", Qt::Key_F13, none, "^[[1;2P"},
      {"shift f5", "", Qt::Key_F5, Qt::ShiftModifier, "^[[15;2~"},
      {"alt backspace", "", Qt::Key_Backspace, Qt::AltModifier, "^[<7F>"},
      {"backspace", "", Qt::Key_Backspace, none, "<7F>"},
      {"backspace, backarrow mode", "\x1b[?67h", Qt::Key_Backspace, none, "<08>"},
      {"ctrl backspace", "", Qt::Key_Backspace, Qt::ControlModifier, "<7F>"},
      {"keypad 5, application keypad", "\x1b=", Qt::Key_5, Qt::KeypadModifier, "^[Ou"},
      {"keypad 5", "", Qt::Key_5, Qt::KeypadModifier, "5"},
      {"keypad enter, application keypad", "\x1b=", Qt::Key_Enter, Qt::KeypadModifier, "^[OM"},
      {"return", "", Qt::Key_Return, none, "<0D>"},
      {"escape", "", Qt::Key_Escape, none, "^["},
      {"letter", "", Qt::Key_A, none, "a"},
      {"shifted letter", "", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
      {"alt letter", "", Qt::Key_B, Qt::AltModifier, "^[b"},
      {"ctrl alt letter", "", Qt::Key_A, Qt::AltModifier | Qt::ControlModifier, "^[<01>"},
      {"delete", "", Qt::Key_Delete, none, "^[[3~"},
      {"page up on the alternate screen", "\x1b[?1049h", Qt::Key_PageUp, none, "^[[5~"},
      {"page up with cursor keys", "\x1b[?1h", Qt::Key_PageUp, none, "^[[5~"},
      {"super letter is the application's", "", Qt::Key_K, Qt::MetaModifier, ""},
  };
  runCases(cases);
}

TEST(Keyboard, KittyKeys) {
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  // The setup's number is a sum of Kitty flags: 1 disambiguates, 2 reports event types, 4
  // alternate keys, 8 all keys as escape codes and 16 the text. So 24 is 8 + 16, and Shift+A gives
  // key 97, modifiers 1 + 1 = 2 and text 65. With 5 = 1 + 4 the letter still arrives as plain "A",
  // since flag 8 is absent. With 3, the release of a is reported as event 3, but Enter sends only
  // its carriage return.
  const KeyCase cases[] = {
      {"ctrl a", "\x1b[>1u", Qt::Key_A, Qt::ControlModifier, "^[[97;5u"},
      {"shift enter", "\x1b[>1u", Qt::Key_Return, Qt::ShiftModifier, "^[[13;2u"},
      {"escape", "\x1b[>1u", Qt::Key_Escape, none, "^[[27u"},
      {"plain letter", "\x1b[>1u", Qt::Key_A, none, "a"},
      {"shift tab", "\x1b[>1u", Qt::Key_Backtab, Qt::ShiftModifier, "^[[9;2u"},
      {"alt letter", "\x1b[>1u", Qt::Key_X, Qt::AltModifier, "^[[120;3u"},
      {"ctrl return", "\x1b[>1u", Qt::Key_Return, Qt::ControlModifier, "^[[13;5u"},
      {"press and release of a", "\x1b[=3u", Qt::Key_A, none, "a^[[97;1:3u"},
      {"press and release of enter", "\x1b[=3u", Qt::Key_Return, none, "<0D>"},
      {"shift a with text", "\x1b[=24u", Qt::Key_A, Qt::ShiftModifier, "^[[97;2;65u", "A"},
      {"shift a with alternates", "\x1b[=12u", Qt::Key_A, Qt::ShiftModifier, "^[[97:65;2u", "A"},
      {"shift a keeps its text", "\x1b[=5u", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
      {"up, all keys", "\x1b[=8u", Qt::Key_Up, none, "^[[A"},
      {"super letter, not sent to the program", "\x1b[>1u", Qt::Key_K, Qt::MetaModifier,
       "^[[107;9u"},
  };
  runCases(cases);
}

TEST(Keyboard, TheProgramCanAskForTheKeyboardFlags) {
  auto [view, host] = makeView(20, 5);
  // Pushes flags 1 + 4 and then asks for the current ones. The reply goes to the host through the
  // same channel as typed keys.
  view->feed(std::string_view("\x1b[>5u\x1b[?u"));
  // The reply may need events to run first. The host is named in the capture because not every
  // language mode lets a lambda capture a structured binding.
  ASSERT_TRUE(runEventsUntil([&, &host = host] { return !host->sent.empty(); }));
  EXPECT_EQ(host->sent.back(), "\x1b[?5u");
}

// One view is used throughout, so the rows and the mode accumulate: first a Hebrew row without the
// mode, then the same row with it, then a new row of Latin text with the mode still on.
TEST(Keyboard, HorizontalKeysFollowARightToLeftRowWhenAsked) {
  ViewFixture fx = makeView(20, 5);
  prepare(fx, "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"); // a Hebrew word
  fx.view->keyboard().sendKeyLeft();
  EXPECT_EQ(joined(fx.host->sent), "^[[D") << "without the mode";
  prepare(fx, "\x1b[?1243h");
  // On the right-to-left row the two keys swap: left sends the sequence of right, "C", and right
  // sends "D".
  fx.view->keyboard().sendKeyLeft();
  fx.view->keyboard().sendKeyRight();
  EXPECT_EQ(joined(fx.host->sent), "^[[C^[[D");
  // Moves the cursor to a new row. The mode is still set, so the unswapped "D" shows that the
  // direction of the cursor's row decides.
  prepare(fx, "\r\nplain");
  fx.view->keyboard().sendKeyLeft();
  EXPECT_EQ(joined(fx.host->sent), "^[[D") << "a left-to-right row";
}

TEST(Keyboard, ModifierKeysAreReportedWithAllKeys) {
  ViewFixture fx = makeView(20, 5);
  prepare(fx, "\x1b[=24u");
  // Both sides use the same key and scan code here, so only the keysym tells Left Shift (0xffe1,
  // reported as 57441) from Right Shift (0xffe2, reported as 57447).
  auto shift = [&](QEvent::Type type, Qt::KeyboardModifiers mods, quint32 keysym = 0xffe1) {
    QKeyEvent event(type, Qt::Key_Shift, mods, 50 + 8, keysym, 0);
    QApplication::sendEvent(fx.view.get(), &event);
  };
  // The event says no modifier, as the state before the press, yet the report has 2 = 1 + Shift: a
  // modifier's own press counts itself. The release is the reverse: the event still has Shift and
  // the report says 1.
  shift(QEvent::KeyPress, Qt::NoModifier);
  EXPECT_EQ(joined(fx.host->sent), "^[[57441;2u");
  shift(QEvent::KeyRelease, Qt::ShiftModifier);
  settleReleases(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[57441;2u") << "no release without event reports";
  // 10 is 8 + 2: all keys plus event types, so the release now appears, marked ":3".
  prepare(fx, "\x1b[=10u");
  shift(QEvent::KeyPress, Qt::NoModifier);
  shift(QEvent::KeyRelease, Qt::ShiftModifier);
  settleReleases(*fx.view);
  // Right Shift pressed while Left Shift is held.
  shift(QEvent::KeyPress, Qt::ShiftModifier, 0xffe2);
  EXPECT_EQ(joined(fx.host->sent), "^[[57441;2u^[[57441;1:3u^[[57447;2u");
  prepare(fx, "\x1b[=1u");
  shift(QEvent::KeyPress, Qt::NoModifier);
  EXPECT_EQ(joined(fx.host->sent), "") << "only with all keys";
}

// Builds an event with the native scan code and keysym that a real keyboard would supply and that
// the plain QKeyEvent constructor leaves out. Scan codes are written as the kernel's key number
// plus 8, the offset X uses for its keycodes.
QKeyEvent nativeKey(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 scanCode,
                    quint32 keysym, const QString& text, bool autoRepeat = false) {
  return QKeyEvent(type, key, mods, scanCode, keysym, 0, text, autoRepeat);
}

TEST(Keyboard, AHeldKeyIsReleasedOnceWhenLetGo) {
  ViewFixture fx = makeView(20, 5);
  // 11 is 1 + 2 + 8: each key becomes an escape code with its event type, so press, repeat (":2")
  // and release (":3") can be told apart in the output.
  prepare(fx, "\x1b[=11u");
  const quint32 scanA = 30 + 8;
  auto send = [&](QEvent::Type type, bool repeat, quint64 time) {
    QKeyEvent event = nativeKey(type, Qt::Key_A, Qt::NoModifier, scanA, 'a', "a", repeat);
    event.setTimestamp(time);
    QApplication::sendEvent(fx.view.get(), &event);
  };
  // The flagged release at 20 and the press at 20 form one auto-repeat and yield a single ":2".
  // The unflagged pair at 30 must yield another, recognised by its shared time stamp. That is why
  // a release cannot be reported the moment it arrives.
  send(QEvent::KeyPress, false, 10);
  send(QEvent::KeyRelease, true, 20);
  send(QEvent::KeyPress, true, 20);
  // X's own pairs, which Qt does not always flag: one time stamp for both.
  send(QEvent::KeyRelease, false, 30);
  send(QEvent::KeyPress, false, 30);
  settleReleases(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[97u^[[97;1:2u^[[97;1:2u");
  // No press follows with this time stamp, so once the wait is over the release is reported,
  // exactly once.
  send(QEvent::KeyRelease, false, 40);
  settleReleases(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[97u^[[97;1:2u^[[97;1:2u^[[97;1:3u");
  // A release and a later press are two key strokes.
  send(QEvent::KeyPress, false, 50);
  // Time stamps 60 and 70 differ, so the later press is no repeat. It pushes the waiting release
  // out ahead of itself, which is why the output is complete here without settling first.
  send(QEvent::KeyRelease, false, 60);
  send(QEvent::KeyPress, false, 70);
  EXPECT_EQ(joined(fx.host->sent), "^[[97u^[[97;1:2u^[[97;1:2u^[[97;1:3u^[[97u^[[97;1:3u^[[97u");
}

// A busy machine: the loop comes back after the release's settle time, and the press paired
// with it comes in the same turn after the timers (as the display's events do). The key is
// still held: no release is reported.
TEST(Keyboard, AHeldKeyOnABusyMachineReportsNoReleaseUntilLetGo) {
  ViewFixture fx = makeView(20, 5);
  prepare(fx, "\x1b[=11u");
  const quint32 scanA = 30 + 8;
  // Neither event is flagged as auto-repeat, so the shared time stamp of 20 is all that ties the
  // release to the press after it.
  auto send = [&](QEvent::Type type, quint64 time) {
    QKeyEvent event = nativeKey(type, Qt::Key_A, Qt::NoModifier, scanA, 'a', "a");
    event.setTimestamp(time);
    QApplication::sendEvent(fx.view.get(), &event);
  };
  send(QEvent::KeyPress, 10);
  send(QEvent::KeyRelease, 20);
  // The press comes on a timer due just after the release's, and the loop only comes back once
  // both are due: the same turn hands out both, the release's first.
  const int settle = view::KeyboardInput::releaseSettleMs;
  // Due 5 ms after the release's own wait, so by the clock alone the release would win. The
  // precise timer keeps Qt from rounding that small gap away.
  QTimer::singleShot(settle + 5, Qt::PreciseTimer, fx.view.get(),
                     [&] { send(QEvent::KeyPress, 20); });
  // Blocks the thread without running events. The sleep has to outlast settle + 5 so that both
  // timers are overdue when the loop resumes.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * settle));
  // "^[[97u" is 6 characters, so a longer output means that something followed the first press, be
  // it the expected repeat or a wrong release. The comparison at the end tells which.
  ASSERT_TRUE(runEventsUntil([&] { return joined(fx.host->sent).size() > 6; }));
  settleReleases(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[97u^[[97;1:2u");
}

TEST(Keyboard, LayoutsAreReadThroughTheUsKeyAtTheSamePlace) {
  ViewFixture fx = makeView(20, 5);
  // Ctrl+ф on a Russian layout is Ctrl+A.
  QKeyEvent ctrl = nativeKey(QEvent::KeyPress, 0x0424, Qt::ControlModifier, 30 + 8, 0x6c6, "");
  // The key is Cyrillic and has no control code of its own, so scan code 38 leads to the US letter
  // at that place, "a", and Ctrl makes it 0x01.
  QApplication::sendEvent(fx.view.get(), &ctrl);
  EXPECT_EQ(joined(fx.host->sent), "<01>");
  // 12 is 4 + 8: alternates for all keys. In "1092::97" the first number is the typed ф, the empty
  // field is the shifted key, absent without Shift, and 97 is the US "a".
  prepare(fx, "\x1b[=12u");
  QKeyEvent ef = nativeKey(QEvent::KeyPress, 0x0424, Qt::NoModifier, 30 + 8, 0x6c6, "ф");
  QApplication::sendEvent(fx.view.get(), &ef);
  EXPECT_EQ(joined(fx.host->sent), "^[[1092::97u");
  // Shift+2 on a US layout: the key is 2, the shifted key the at sign.
  prepare(fx, "\x1b[=12u");
  QKeyEvent at = nativeKey(QEvent::KeyPress, Qt::Key_At, Qt::ShiftModifier, 3 + 8, '@', "@");
  QApplication::sendEvent(fx.view.get(), &at);
  // 50 is "2", 64 the at sign and the modifiers are 1 + 1 = 2. There is no third number, since the
  // key is already the US one.
  EXPECT_EQ(joined(fx.host->sent), "^[[50:64;2u");
}

TEST(Keyboard, ReservedSequencesAndSuperChordsGoToTheApplicationFirst) {
  ViewFixture fx = makeView(20, 5);
  QWidget window;
  fx.view->setParent(&window);
  int copies = 0, banners = 0, supers = 0;
  // Window shortcuts fire only while their window is active, hence the activation, the focus and
  // the wait for it below. The counter is captured by reference, so each one must outlive its
  // action's use.
  auto addAction = [&](QKeySequence sequence, int& counter) {
    auto* action = new QAction(&window);
    action->setShortcut(sequence);
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, [&counter] { ++counter; });
    window.addAction(action);
  };
  addAction(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), copies);
  addAction(QKeySequence(Qt::CTRL | Qt::Key_B), banners);
  addAction(QKeySequence(Qt::META | Qt::Key_K), supers);
  window.show();
  QApplication::setActiveWindow(&window);
  fx.view->setFocus();
  ASSERT_TRUE(runEventsUntil([&] { return fx.view->hasFocus(); }));
  fx.host->sent.clear();

  // Three routes in one go: Ctrl+Shift+C is reserved from the start and triggers its action,
  // Ctrl+B goes to the program as 0x02 although an action has the same shortcut, and Super+K
  // triggers its action. The host therefore receives only "<02>".
  QTest::keyClick(fx.view.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(fx.view.get(), Qt::Key_B, Qt::ControlModifier);
  QTest::keyClick(fx.view.get(), Qt::Key_K, Qt::MetaModifier);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(banners, 0) << "Ctrl chords belong to the program";
  EXPECT_EQ(supers, 1);
  EXPECT_EQ(joined(fx.host->sent), "<02>");

  // The host reserves its own chord, e.g. a banner's shortcut.
  fx.view->keyboard().addReservedKeySequence(QKeySequence(Qt::CTRL | Qt::Key_B));
  QTest::keyClick(fx.view.get(), Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(banners, 1);

  // In Kitty mode the host may let Super chords through to the program.
  prepare(fx, "\x1b[>1u");
  // Returning true for K sends the chord to the program, so the action's count stays at 1. The
  // modifier value is 1 + 8 for Super = 9.
  fx.view->keyboard().shouldSendCommandKeyToTerminal = [](const QKeyEvent& e) {
    return e.key() == Qt::Key_K;
  };
  QTest::keyClick(fx.view.get(), Qt::Key_K, Qt::MetaModifier);
  EXPECT_EQ(supers, 1);
  EXPECT_EQ(joined(fx.host->sent), "^[[107;9u");
  // The window is declared after the fixture and is destroyed first, and a QWidget deletes its
  // children. Detaching the view leaves it to the fixture, which owns it.
  fx.view->setParent(nullptr);
}

// Shift with Page Up, Page Down, Home and End scrolls the normal screen's history and sends
// nothing; on the alternate screen, or when the program asked for Kitty keys, the program
// gets them.
TEST(Keyboard, ShiftedPageKeysScrollUnlessTheProgramAskedForThem) {
  struct Case {
    const char* name;
    const char* setup;
    std::vector<Qt::Key> keys; // each with Shift
    std::string sent;
    std::int64_t fromBottom; // rows above the bottom afterwards
  };
  const std::int64_t bottom = 26; // 31 lines on 5 rows
  const Case cases[] = {
      {"page up", "", {Qt::Key_PageUp}, "", 5},
      {"home", "", {Qt::Key_Home}, "", bottom},
      {"page down after home", "", {Qt::Key_Home, Qt::Key_PageDown}, "", bottom - 5},
      {"end after page up", "", {Qt::Key_PageUp, Qt::Key_End}, "", 0},
      {"alternate screen", "\x1b[?1049h", {Qt::Key_PageUp}, "^[[5;2~", 0},
      {"kitty keys", "\x1b[>1u", {Qt::Key_PageUp}, "^[[5;2~", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewFixture fx = makeView(20, 5);
    for (int i = 0; i < 30; ++i) fx.view->feed("line " + std::to_string(i) + "\r\n");
    // The mode is set after the lines are fed, so the history belongs to the normal screen and the
    // alternate screen starts without any.
    prepare(fx, c.setup);
    for (Qt::Key key : c.keys) QTest::keyClick(fx.view.get(), key, Qt::ShiftModifier);
    settleReleases(*fx.view);
    EXPECT_EQ(joined(fx.host->sent), c.sent);
    // The scroll position is read under the terminal lock, as is other buffer state in these
    // tests.
    const auto yDisp = fx.view->terminal()->terminalLock().with(
        [&] { return fx.view->terminal()->buffer().yDisp(); });
    // The string_view compares the characters; comparing the two char pointers would test
    // addresses. The alternate screen has nothing to scroll, so its position is 0 and the row's
    // fromBottom is not used.
    const bool alternate = std::string_view(c.setup) == "\x1b[?1049h";
    EXPECT_EQ(yDisp, alternate ? 0 : bottom - c.fromBottom);
  }
}

// A typed key ends the selection; a modifier pressed on its own keeps it.
TEST(Keyboard, ATypedKeyClearsTheSelection) {
  ViewFixture fx = makeView(20, 5);
  // There must be text on the screen for selectAll to have something to select.
  fx.view->feed(std::string_view("hello"));
  settle(*fx.view);
  fx.view->selectAll();
  ASSERT_TRUE(fx.view->selectionActive());
  QTest::keyPress(fx.view.get(), Qt::Key_Shift);
  QTest::keyRelease(fx.view.get(), Qt::Key_Shift);
  EXPECT_TRUE(fx.view->selectionActive());
  QTest::keyClick(fx.view.get(), Qt::Key_A);
  EXPECT_FALSE(fx.view->selectionActive());
  settleReleases(*fx.view);
  // Only the letter was sent, so the Shift pressed on its own neither ended the selection nor
  // reached the host.
  EXPECT_EQ(joined(fx.host->sent), "a");
}

TEST(Keyboard, SuperAltOTogglesAltAsMeta) {
  ViewFixture fx = makeView(20, 5);
  ASSERT_TRUE(fx.view->keyboard().optionAsMetaKey);
  // The chord is consumed: nothing is cleared before the final comparison, so any bytes it had
  // sent would stand in front of the "b". With the option on, Alt+B would have given "^[b".
  QTest::keyClick(fx.view.get(), Qt::Key_O, Qt::MetaModifier | Qt::AltModifier);
  EXPECT_FALSE(fx.view->keyboard().optionAsMetaKey);
  QTest::keyClick(fx.view.get(), Qt::Key_B, Qt::AltModifier);
  EXPECT_EQ(joined(fx.host->sent), "b") << "Alt now types";
}

TEST(Keyboard, FocusReportsFollowFocusInTheActiveWindow) {
  ViewFixture fx = makeView(20, 5);
  // Starts from a known state without focus, so that the first report can only be "^[[O".
  fx.view->clearFocus();
  prepare(fx, "");
  // Fed directly and not through prepare, which would clear the very report that is checked next.
  fx.view->feed(std::string_view("\x1b[?1004h"));
  settle(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[O") << "the mode reports the state at once";
  fx.host->sent.clear();
  QApplication::setActiveWindow(fx.view.get());
  fx.view->setFocus();
  ASSERT_TRUE(runEventsUntil([&] { return fx.view->terminalHasFocus(); }));
  settle(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[I");
  fx.host->sent.clear();
  fx.view->clearFocus();
  settle(*fx.view);
  // A second focus-out while the view already counts as unfocused. The single "^[[O" below shows
  // that only changes are reported, not every Qt event.
  QFocusEvent again(QEvent::FocusOut);
  QApplication::sendEvent(fx.view.get(), &again);
  settle(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[O");
}

TEST(Keyboard, FocusWaitsForTheWindowToBecomeActiveAndEndsWithTheUi) {
  ViewFixture fx = makeView(20, 5);
  QWidget other;
  // A second window holds the activation, so the view can be given focus while its own window is
  // inactive. Focus alone then neither counts nor sends anything.
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(runEventsUntil([&] { return other.isActiveWindow(); }));
  // Enabling the mode reports the current state at once; prepare discards that, so the list starts
  // empty here.
  prepare(fx, "\x1b[?1004h");
  fx.view->setFocus();
  settle(*fx.view);
  EXPECT_FALSE(fx.view->terminalHasFocus());
  EXPECT_EQ(joined(fx.host->sent), "");
  QApplication::setActiveWindow(fx.view.get());
  ASSERT_TRUE(runEventsUntil([&] { return fx.view->terminalHasFocus(); }));
  settle(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[I");

  // Closing comes while the view has focus. Activating the other window would normally add "^[[O",
  // so the unchanged list shows that reporting has stopped. The second call at the end must return
  // true as well.
  EXPECT_TRUE(fx.view->updateUiClosed());
  EXPECT_EQ(fx.view->uiShutdownState(), TerminalView::UiShutdownState::stopped);
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(runEventsUntil([&] { return other.isActiveWindow(); }));
  settle(*fx.view);
  EXPECT_EQ(joined(fx.host->sent), "^[[I") << "a closed view reports no focus";
  EXPECT_TRUE(fx.view->updateUiClosed());
}

// Sends one input-method event. A null commit, the default, only changes the composition; a commit
// with an empty preedit ends it and delivers the text.
void inputMethod(TerminalView& view, const QString& preedit, const QString& commit = {}) {
  QInputMethodEvent event(preedit, {});
  if (!commit.isNull()) event.setCommitString(commit);
  QApplication::sendEvent(&view, &event);
}

TEST(Keyboard, InputMethodCompositionShowsAtTheCaretAndCommitsOnce) {
  ViewFixture fx = makeView(20, 5);
  // The caret cell has a red background.
  prepare(fx, "ab\x1b[41m \x1b[0m\x1b[D");
  inputMethod(*fx.view, QString::fromUtf8("にほ"));
  EXPECT_TRUE(fx.view->hasMarkedText());
  QWidget* overlay = fx.view->markedTextOverlay();
  ASSERT_NE(overlay, nullptr);
  auto* marked = static_cast<view::MarkedTextOverlay*>(overlay);
  // SGR 41 selects palette entry 1, so the expected colour comes from the terminal's own palette
  // and not from a fixed red. Components run from 0 to 65535; comparing rgb() values brings both
  // sides to 8 bits.
  const Color red = fx.view->terminal()->terminalLock().with(
      [&] { return TerminalTestAccess(*fx.view->terminal()).core().ansiColors()[1]; });
  EXPECT_EQ(
      marked->background().rgb(),
      QColor::fromRgbF(red.red() / 65535.0f, red.green() / 65535.0f, red.blue() / 65535.0f).rgb());
  const QRect caret = fx.view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  // Column 2 × 8 pixels = 16 in the first row. Input methods use this rectangle to place their
  // candidate window.
  EXPECT_EQ(caret.topLeft(), QPoint(2 * 8, 0));
  EXPECT_EQ(overlay->geometry().top(), caret.top());
  // Composing is purely visual; the program hears nothing until the commit.
  EXPECT_TRUE(fx.host->sent.empty());

  // The text must arrive as one single entry. The overlay pointers from above are not used past
  // this point, because the view gives up its overlay with the commit.
  inputMethod(*fx.view, {}, QString::fromUtf8("日本"));
  EXPECT_EQ(fx.host->sent, std::vector<std::string>{"日本"});
  EXPECT_FALSE(fx.view->hasMarkedText());
  EXPECT_EQ(fx.view->markedTextOverlay(), nullptr);
}

TEST(Keyboard, ACancelledCompositionSendsNothing) {
  // Both key encodings are tried, since each could leak the composing keys in its own form.
  for (const char* setup : {"", "\x1b[>1u"}) {
    SCOPED_TRACE(readable(setup));
    ViewFixture fx = makeView(20, 5);
    prepare(fx, setup);
    inputMethod(*fx.view, "k");
    // Keys the input method sees while composing are not the program's.
    QTest::keyClick(fx.view.get(), Qt::Key_A);
    QTest::keyClick(fx.view.get(), Qt::Key_Return);
    // Empty preedit and no commit string: this is how a cancelled composition arrives. Neither the
    // "k" nor the two keys above may show up afterwards.
    inputMethod(*fx.view, "");
    EXPECT_FALSE(fx.view->hasMarkedText());
    EXPECT_EQ(fx.view->markedTextOverlay(), nullptr);
    EXPECT_TRUE(fx.host->sent.empty());
  }
}

TEST(Keyboard, KittyModeSendsCommittedTextAsText) {
  ViewFixture fx = makeView(20, 5);
  prepare(fx, "\x1b[>1u");
  inputMethod(*fx.view, "e");
  inputMethod(*fx.view, {}, QString::fromUtf8("é"));
  EXPECT_EQ(joined(fx.host->sent), "é");
  // 24 is 8 + 16, so even committed text becomes an escape code. No key belongs to it, hence key 0
  // and an empty modifier field, followed by the code point of é, 233.
  prepare(fx, "\x1b[=24u");
  inputMethod(*fx.view, {}, QString::fromUtf8("é"));
  EXPECT_EQ(joined(fx.host->sent), "^[[0;;233u");
}

// A dead key has no character until the next key completes it, and the event carries an empty
// text, so there is nothing to encode yet.
TEST(Keyboard, ADeadKeyWithoutTextSendsNothing) {
  ViewFixture fx = makeView(20, 5);
  QKeyEvent dead(QEvent::KeyPress, Qt::Key_Dead_Acute, Qt::NoModifier, QString());
  QApplication::sendEvent(fx.view.get(), &dead);
  EXPECT_TRUE(fx.host->sent.empty());
}

} // namespace
} // namespace vantrel::testing
