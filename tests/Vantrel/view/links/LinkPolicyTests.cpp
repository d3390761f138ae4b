/*
 * Pins down which links from terminal output open at once, which ask first and which are refused,
 * from the bare decision to the desktop's opener. The plain tests call the decision, the alert
 * texts, the dialog and the file resolution directly, partly against a folder of sample files.
 * CheckerFixture puts a checker on a real terminal, collects alerts and approved links, and keeps
 * the latest alert's completion, so a test answers a question by calling pending. Alerts arrive
 * through the event loop, so settle has to run between a check and a look at its alert.
 */
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/view/links/TerminalLinkOpening.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using Decision = UntrustedTerminalLink::Decision;
using Kind = Decision::Kind;
using pellmoor::testing::TemporaryFolder;
namespace fs = std::filesystem;

QApplication& application() {
  // Created once and never deleted. The platform is only a default here, since the last test needs
  // a run that chose a real display.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication refers to argc and argv for as long as it lives, hence the static storage.
    static int argc = 1;
    static char name[] = "vantrel_view_links_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void writeFile(const fs::path& path, const std::string& content, bool executable = false) {
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode changes and before a test reads it.
  std::ofstream(path) << content;
  if (executable)
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
}

QString fileURL(const fs::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path)).toString();
}

// Files of every kind the policy tells apart.
struct Files {
  TemporaryFolder folder;
  Files() {
    writeFile(folder / "notes.txt", "plain text\n");
    // The samples carry different signs of being runnable: run.sh has the ending, the interpreter
    // line and the execute bit, script lacks the ending, and tool.py lacks the execute bit.
    writeFile(folder / "run.sh", "#!/bin/sh\necho hi\n", true);
    writeFile(folder / "script", "#!/bin/sh\necho hi\n", true);
    writeFile(folder / "tool.py", "#!/usr/bin/env python3\nprint('hi')\n");
    writeFile(folder / "launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n");
    // The literal is split after \x7f because a hex escape swallows every hex digit that follows,
    // and E is one. The length 7 covers the bytes up to the second \x01.
    writeFile(folder / "libthing.so", std::string("\x7f"
                                                  "ELF\x02\x01\x01",
                                                  7) +
                                          std::string(64, '\0'));
    writeFile(folder / "job.command", "echo\n");
    fs::create_directory(folder / "project");
    // A plain directory like project, yet the table allows project and refuses this one, so the
    // name makes the difference.
    fs::create_directory(folder / "Thing.app");
    // The link's own name gives nothing away; the refusal has to come from the file it leads to.
    fs::create_symlink(folder / "run.sh", folder / "harmless-name");
    fs::create_symlink(folder / "notes.txt", folder / "link-to-notes");
  }
};

TEST(LinkPolicy, DecisionTable) {
  application();
  Files files;
  // A reference into files, which must therefore stay alive for the whole test.
  const fs::path& dir = files.folder.path();
  struct Case {
    QString link;
    Kind kind;
    std::optional<LinkDenialReason> reason = std::nullopt;
  };
  using R = LinkDenialReason;
  // Text with a colon is judged on both sides of it. In example.com:8080 a dotted name meets a
  // number, and it is refused as no URL; example.com:abc is put to the user like any unfamiliar
  // scheme, and so are localhost:8080 and tel:5551234, which have no dot before the colon. A file
  // URL may name this machine in any letter case but no other host. /dev/null exists, but it is
  // neither a regular file nor a directory and counts as inaccessible.
  const Case cases[] = {
      {"", Kind::deny, R::malformedURL},
      {"http://", Kind::deny, R::invalidWebURL},
      {"https:example.com", Kind::deny, R::invalidWebURL},
      {"https://example.com/a?b#c", Kind::allow},
      {"example.com:8080", Kind::deny, R::malformedURL},
      {"main.cpp:12:3", Kind::deny, R::malformedURL},
      {"example.com:abc", Kind::confirm},
      {"localhost:8080", Kind::confirm},
      {"mailto:", Kind::deny, R::malformedURL},
      {"mailto:a@b.c", Kind::allow},
      {"ssh://h", Kind::confirm},
      {"vscode://file/x", Kind::confirm},
      {"tel:5551234", Kind::confirm},
      {"relative/path", Kind::deny, R::malformedURL},
      {"http://exa mple.com", Kind::deny, R::malformedURL},
      {QString::fromUtf16(u"https://a\u202Eb.com"), Kind::deny, R::unsafeCharacters},
      {QString::fromUtf16(u"https://a\u200Bb.com"), Kind::deny, R::unsafeCharacters},
      {QString::fromUtf16(u"https://a\u2028b.com"), Kind::deny, R::unsafeCharacters},
      {QString::fromUtf16(u"https://a\uFEFFb.com"), Kind::deny, R::unsafeCharacters},
      {"https://a\tb.com", Kind::deny, R::unsafeCharacters},
      {"file://otherhost/x", Kind::deny, R::malformedURL},
      {fileURL(dir / "notes.txt") + "?q", Kind::deny, R::malformedURL},
      {fileURL(dir / "notes.txt") + "#f", Kind::deny, R::malformedURL},
      {"file://LocalHost" + QString::fromStdString(dir / "notes.txt"), Kind::allow},
      {fileURL(dir / "notes.txt"), Kind::allow},
      {fileURL(dir / "link-to-notes"), Kind::allow},
      {fileURL(dir / "project"), Kind::allow},
      {fileURL(dir / "run.sh"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "script"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "harmless-name"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "tool.py"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "launcher.desktop"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "libthing.so"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "job.command"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "Thing.app"), Kind::deny, R::unsafeFile},
      {fileURL(dir / "missing"), Kind::deny, R::inaccessibleFile},
      {"file:///dev/null", Kind::deny, R::inaccessibleFile},
  };
  for (const Case& c : cases) {
    // All cases share the same expectation lines, so the link is added to the failure message.
    SCOPED_TRACE(c.link.toStdString());
    const Decision decision = UntrustedTerminalLink(c.link).decision();
    EXPECT_EQ(decision.kind, c.kind);
    // Only the denials in the table name a reason; for the other kinds the field is not looked at.
    if (c.reason) {
      EXPECT_EQ(decision.reason, *c.reason);
    }
  }
  // An allowed file opens at its resolved path.
  EXPECT_EQ(UntrustedTerminalLink(fileURL(dir / "link-to-notes")).decision().url,
            QUrl::fromLocalFile(QString::fromStdString(dir / "notes.txt")));
}

TEST(LinkPolicy, AlertTexts) {
  application();
  const LinkAlert blocked = makeLinkBlockedAlert(LinkDenialReason::unsafeCharacters,
                                                 QString::fromUtf16(u"https://a\u202Eb.com"));
  EXPECT_EQ(blocked.messageText, "Link blocked");
  EXPECT_EQ(blocked.informativeText, "The target contains invisible characters or line breaks.");
  EXPECT_EQ(blocked.buttons, QStringList{"OK"});
  // U+202E reverses the direction of the text after it, so the alert spells it out instead of
  // letting it rearrange the address the user reads.
  EXPECT_EQ(blocked.linkText, "https://a\\u{202E}b.com");

  struct Display {
    QString link, shown;
  };
  const Display displays[] = {
      {QString::fromUtf16(u"ssh://x\u200By"), QString("ssh://x\\u{200B}y")},
      {QString::fromUtf16(u"x\u200By"), QDir::currentPath() + QString("/x\\u{200B}y")},
      {QString::fromUtf16(u"https://x\u2028\uFEFF"), "https://x\\u{2028}\\u{FEFF}"},
      {"https://a\tb", "https://a\\u{9}b"},
      {"file:///tmp/../tmp/./", QFileInfo("/tmp").canonicalFilePath()},
  };
  for (const Display& d : displays) EXPECT_EQ(linkDisplayText(d.link), d.shown);

  const LinkAlert confirm = makeOpenLinkAlert("ssh://h", QString("org.example.Shell"));
  EXPECT_EQ(confirm.messageText, "Open link from terminal output?");
  EXPECT_EQ(confirm.informativeText,
            "This link will open in org.example.Shell. Open it only if you trust the destination.");
  EXPECT_EQ(makeOpenLinkAlert("ssh://h", std::nullopt).informativeText,
            "This link will open in the default application. Open it only if you trust the "
            "destination.");
  // The order matters: a response is alertFirstButtonReturn plus the button's index, so Cancel
  // answers with the value itself and Open Link with one more.
  EXPECT_EQ(confirm.buttons, (QStringList{"Cancel", "Open Link"}));
}

TEST(LinkPolicy, ReturnCancelsTheConfirmation) {
  application();
  auto dialog = makeLinkAlertDialog(makeOpenLinkAlert("ssh://h", std::nullopt), nullptr);
  const auto buttons = dialog->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->text(), "Cancel");
  EXPECT_EQ(buttons[1]->text(), "Open Link");
  auto* box = dialog->findChild<QPlainTextEdit*>("linkText");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), QSize(480, 96));
  EXPECT_TRUE(box->isReadOnly());
  dialog->show();
  // Return triggers the default button, which must be Cancel, so a key typed for the terminal just
  // as the dialog appears doesn't open the link.
  QTest::keyClick(dialog.get(), Qt::Key_Return);
  EXPECT_EQ(dialog->result(), alertFirstButtonReturn);
  // The first answer ended the dialog, so it is shown again for the second button.
  dialog->show();
  buttons[1]->click();
  EXPECT_EQ(dialog->result(), alertFirstButtonReturn + 1);

  // On a window the alert is window-modal and answers through its completion.
  QWidget window;
  window.show();
  std::optional<int> response;
  presentLinkAlert(makeLinkBlockedAlert(LinkDenialReason::unsafeFile, "file:///x"), &window,
                   [&](int r) { response = r; });
  auto* shown = window.findChild<QDialog*>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
  // Still empty here: presenting returns at once and the answer comes later through the
  // completion. A call that waited for the user would hang this test.
  EXPECT_FALSE(response);
  // A blocked alert has only the OK button, so the first one found is the right one.
  shown->findChild<QPushButton*>()->click();
  EXPECT_EQ(response, alertFirstButtonReturn);
}

TEST(LinkPolicy, FileResolution) {
  application();
  Files files;
  const fs::path& dir = files.folder.path();
  const ShellDirectory shell{ShellDirectory::Kind::local, QString::fromStdString(dir)};
  const auto notes = QUrl::fromLocalFile(QString::fromStdString(dir / "notes.txt"));
  // The line and column are cut off before the file is looked up, so all three spellings give the
  // same URL.
  EXPECT_EQ(resolveLinkFileURL("notes.txt:12:3", shell), notes);
  EXPECT_EQ(resolveLinkFileURL("notes.txt:12", shell), notes);
  EXPECT_EQ(resolveLinkFileURL("notes.txt", shell), notes);
  EXPECT_EQ(resolveLinkFileURL("missing.txt:12", shell), std::nullopt);
  // The name exists in the local folder, but a remote shell means another machine's files, so
  // nothing is returned.
  EXPECT_EQ(resolveLinkFileURL("notes.txt", {ShellDirectory::Kind::remote, {}}), std::nullopt);
  EXPECT_EQ(resolveLinkFileURL("~", {}), QUrl::fromLocalFile(QDir::homePath()));
  // Without a shell directory a relative path is the process's own.
  const QString cwd = QDir::currentPath();
  // The current directory belongs to the whole process. The check that follows is an EXPECT, which
  // carries on after a failure, so the old directory is put back either way.
  QDir::setCurrent(QString::fromStdString(dir));
  EXPECT_EQ(resolveLinkFileURL("notes.txt:4", {}), notes);
  QDir::setCurrent(cwd);
  EXPECT_EQ(resolveLinkFileURL("notes.txt:4", {}), std::nullopt);
  // Digits after a colon are not always a line number: with the scheme tel the text stays a URL
  // even though a shell directory is given.
  EXPECT_EQ(resolveLinkFileURL("tel:5551234", shell), QUrl("tel:5551234"));

  // Name with a line: a path; a telephone number: a URL.
  EXPECT_FALSE(looksLikeLinkURL("main.cpp:12"));
  EXPECT_FALSE(looksLikeLinkURL("src/main.cpp:12:3"));
  EXPECT_TRUE(looksLikeLinkURL("tel:5551234"));
  EXPECT_TRUE(looksLikeLinkURL("https://example.com:8080"));

  struct Shell {
    std::optional<std::string> reported;
    bool resolves;
    ShellDirectory expected;
  };
  using K = ShellDirectory::Kind;
  // The flag decides only about local directories: /work is dropped when it is false, while a
  // report from far.example stays remote either way, so it can't be mistaken for no report at all.
  // Percent escapes are decoded, turning work%20dir into "work dir", and a file URL without a path
  // counts as no directory.
  const Shell shells[] = {
      {std::nullopt, true, {}},
      {"", true, {}},
      {"/work", true, {K::local, "/work"}},
      {"/work", false, {}},
      {"file://localhost/work%20dir", true, {K::local, "/work dir"}},
      {"file:///work", true, {K::local, "/work"}},
      {"file://far.example/work", true, {K::remote, {}}},
      {"file://far.example/work", false, {K::remote, {}}},
      {"file://", true, {}},
  };
  for (const Shell& s : shells) {
    SCOPED_TRACE(s.reported.value_or("<none>"));
    EXPECT_EQ(shellDirectoryForLinks(s.reported, s.resolves), s.expected);
  }
  EXPECT_TRUE(isLocalHostName("LOCALHOST"));
  EXPECT_TRUE(isLocalHostName(""));
  EXPECT_FALSE(isLocalHostName("far.example"));
}

// The view's check: what reaches the approval, what reaches an alert.
struct CheckerFixture : ::testing::Test {
  CheckerFixture() {
    application();
    TerminalOptions options;
    options.cols = 20;
    options.rows = 3;
    terminal = std::make_unique<Terminal>(std::weak_ptr<TerminalDelegate>{}, options);
    checker = std::make_unique<TerminalLinkChecker>(*terminal, [] { return nullptr; });
    // A fixed name takes the place of the desktop lookup, so the alert text is the same on every
    // machine.
    checker->applicationName = [](const QUrl&) { return QString("org.example.App"); };
  }

  void check(const std::string& link, bool isExplicit) {
    checker->checkLink(
        link, isExplicit,
        [this](const LinkAlert& alert, QWidget*, std::function<void(int)> done) {
          alerts.push_back(alert);
          // Only the latest completion is kept; a second alert before an answer would replace the
          // first one's.
          pending = std::move(done);
        },
        [this](const QUrl& url) { approved.push_back(url); });
  }

  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  // Members are destroyed in reverse order, so the checker goes before the terminal it was built
  // on.
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<TerminalLinkChecker> checker;
  std::vector<LinkAlert> alerts;
  std::vector<QUrl> approved;
  std::function<void(int)> pending;
};

TEST_F(CheckerFixture, AllowConfirmAndDeny) {
  check("https://example.com", false);
  EXPECT_EQ(approved, std::vector<QUrl>{QUrl("https://example.com")}); // at once, no alert
  EXPECT_TRUE(alerts.empty());

  check("ssh://h", false);
  EXPECT_TRUE(alerts.empty()); // alerts come after the check returns
  settle();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].informativeText,
            "This link will open in org.example.App. Open it only if you trust the destination.");
  pending(alertFirstButtonReturn); // Cancel
  EXPECT_EQ(approved.size(), 1u);

  check("ssh://h", false);
  settle();
  pending(alertFirstButtonReturn + 1); // Open Link
  ASSERT_EQ(approved.size(), 2u);
  EXPECT_EQ(approved[1], QUrl("ssh://h"));

  check("http://", false);
  settle();
  // The list is never cleared: two ssh questions and this refusal make three.
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[2].messageText, "Link blocked");
  EXPECT_EQ(alerts[2].informativeText, "The web target does not have a valid host.");
  // A refusal offers nothing to approve, so answering it leaves the count at two.
  pending(alertFirstButtonReturn);
  EXPECT_EQ(approved.size(), 2u);
}

TEST_F(CheckerFixture, ExplicitLinksFollowTheSetting) {
  // With the setting off an explicit link is dropped silently: no approval and no alert, even for
  // an https address that would otherwise open at once.
  terminal->setEnableOsc8Hyperlinks(false);
  check("https://example.com", true);
  settle();
  EXPECT_TRUE(approved.empty());
  EXPECT_TRUE(alerts.empty());

  terminal->setEnableOsc8Hyperlinks(true);
  check("ssh://h", true);
  settle();
  ASSERT_EQ(alerts.size(), 1u);
  terminal->setEnableOsc8Hyperlinks(false); // switched off while the question is up
  // The user says yes, but the setting is looked at again when the answer arrives, so the link
  // stays closed.
  pending(alertFirstButtonReturn + 1);
  EXPECT_TRUE(approved.empty());
}

TEST_F(CheckerFixture, ImplicitFileLinksResolveAgainstTheShell) {
  Files files;
  const fs::path& dir = files.folder.path();
  // Sets the directory the shell would have reported directly in the terminal's core, so no escape
  // sequence has to be parsed first.
  TerminalTestAccess(*terminal).core().titles.hostCurrentDirectory =
      "file://localhost" + dir.string();
  checker->resolvesLinksAgainstShellDirectory = true;
  check("notes.txt:3:1", false);
  EXPECT_EQ(approved,
            std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(dir / "notes.txt"))});
  // The line number is removed before the policy looks at the file, so a suffix can't hide the
  // script from the refusal.
  check("run.sh:3", false);
  settle();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].informativeText, "This local target can run code.");

  // A shell on another host never resolves files.
  TerminalTestAccess(*terminal).core().titles.hostCurrentDirectory =
      "file://far.example" + dir.string();
  check("notes.txt", false);
  settle();
  EXPECT_EQ(approved.size(), 1u);
  ASSERT_EQ(alerts.size(), 2u);
  // The name was left unresolved, so the policy sees bare text without a scheme and refuses it,
  // although the file exists locally.
  EXPECT_EQ(alerts[1].informativeText, "The target is not an absolute URL with a scheme.");
}

TEST_F(CheckerFixture, ACheckUnderTheTerminalLockWaitsForTheLoop) {
  // The same link is approved at once when the lock is free. Here the check is made with the lock
  // held, so the approval has to come from a later turn of the event loop.
  terminal->terminalLock().with([&] { check("https://example.com", false); });
  EXPECT_TRUE(approved.empty());
  settle();
  EXPECT_EQ(approved.size(), 1u);
}

TEST_F(CheckerFixture, AnAnswerAfterTheViewIsGoneApprovesNothing) {
  check("ssh://h", false);
  settle();
  // Calling an empty std::function throws, so the test stops here if no alert came.
  ASSERT_TRUE(pending);
  // The completion outlives the checker, as when a view closes with its question still up; it must
  // notice that and do nothing.
  checker.reset();
  pending(alertFirstButtonReturn + 1);
  EXPECT_TRUE(approved.empty());
}

TEST_F(CheckerFixture, HandOffOpensTheApprovedLinkOnce) {
  std::vector<QUrl> opened;
  // The opener is global and this one refers to a local vector, so the reset at the end of the
  // test must run before that vector goes away.
  setLinkOpener([&](const QUrl& url) { opened.push_back(url); });
  LinkHandOff handOff;
  QObject view;
  TerminalLinkPolicy policy = checker->policy(false);
  // Both ways of opening write to the same vector, so a link opened twice would show up as a
  // second entry.
  policy.open = [&](const QUrl& url) { opened.push_back(url); };
  const auto request =
      TerminalLinkRequest::withPolicy("https://example.com/a", {{"id", "7"}}, false, policy);
  std::vector<std::string> delivered;
  // A host that forwards to the default: the link opens once, without a second check.
  handOff.requestOpenLink(
      request, &view, [] { return true; },
      [&](const std::string& link, const std::map<std::string, std::string>& params) {
        delivered.push_back(link);
        EXPECT_EQ(params.at("id"), "7");
        // Called from inside the hand-off, while the approval is still held, so the link is
        // recognised as already checked.
        handOff.openRequestedLink(link);
      });
  EXPECT_EQ(delivered, std::vector<std::string>{"https://example.com/a"});
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.com/a")});
  // The approval lasts only for the delivery; afterwards the same text would have to pass the
  // checks again.
  EXPECT_FALSE(handOff.approvedLinkForDelegate());
  // A host that was replaced meanwhile gets nothing.
  handOff.requestOpenLink(
      request, &view, [] { return false; },
      [&](const std::string& link, const auto&) { delivered.push_back(link); });
  EXPECT_EQ(delivered.size(), 1u);
  // Any other link through the older requirement is checked afresh.
  handOff.openRequestedLink("https://example.org/");
  EXPECT_EQ(opened.size(), 2u);
  setLinkOpener({});
}

// The real desktop opener: a stand-in xdg-open first on PATH records what it is asked to open.
TEST(LinkOpening, ApprovedLinksReachXdgOpenDeniedOnesNever) {
  application();
  if (QGuiApplication::platformName() == QLatin1String("offscreen"))
    GTEST_SKIP() << "the offscreen platform opens no URLs; the X server run covers this";
  TemporaryFolder bin;
  const fs::path log = bin / "opened.log";
  // The script appends, so each extra call would leave its own line in the log.
  writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n", true);
  // Answers only when the third argument asks for the ssh handler; for other schemes it prints
  // nothing, which has to come out as no name. The .desktop ending is cut from the name that is
  // returned.
  writeFile(bin / "xdg-mime",
            "#!/bin/sh\n[ \"$3\" = x-scheme-handler/ssh ] && echo org.example.Shell.desktop\n",
            true);
  // The variable may be unset, and a std::string must not be built from a null pointer.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes first so that its two scripts are found before any installed ones; the rest of
  // PATH stays usable.
  setenv("PATH", (bin.path().string() + ":" + oldPath).c_str(), 1);

  EXPECT_EQ(defaultApplicationName(QUrl("ssh://h")), QString("org.example.Shell"));
  EXPECT_EQ(defaultApplicationName(QUrl("gopher://h")), std::nullopt);

  std::vector<std::string> alerts;
  auto recordAlert = [&](const LinkAlert& alert, QWidget*, std::function<void(int)>) {
    alerts.push_back(alert.informativeText.toStdString());
  };
  // Every link the checks let through is handed to the opener here, so the refused ones are
  // known not to reach xdg-open without waiting for a line that never comes.
  std::vector<std::string> handedOn;
  const auto open = [&](const QUrl& url) {
    handedOn.push_back(url.toString().toStdString());
    openLinkURL(url);
  };
  checkLinkText("https://example.com/approved", false, open, recordAlert);
  checkLinkText("https://", false, open, recordAlert);
  checkLinkText("file://otherhost/x", false, open, recordAlert);
  // The second and third links are refused, one for its missing host and one for naming another
  // machine, and account for the two alerts.
  EXPECT_EQ(handedOn, std::vector<std::string>{"https://example.com/approved"});
  EXPECT_EQ(alerts.size(), 2u);

  // xdg-open runs detached; wait for its line.
  std::string all;
  pellmoor::testing::waitUntil([&] {
    std::ifstream in(log);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The log may be missing or half written at first. Both read as text without a final newline,
    // so the wait goes on until the line is complete.
    return all.ends_with('\n');
  });
  EXPECT_EQ(all, "https://example.com/approved\n");
  // The environment is shared by the whole process, so later tests would otherwise still find the
  // scripts' folder first.
  setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
} // namespace vantrel
