// The permission banner: what each kind of request shows, the broker call of each control, the
// guard against a double click, and keys bound to the pane that shows it.
#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/PermissionBanner.hpp"
#include "WindowTestSupport.hpp"
#include "tests/support/LayoutCheck.hpp"

#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>

namespace tavrin::window {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using C = BannerControl;

PermissionBroker::Pending pending(bool questions, bool plan, bool inTerminal,
                                  std::string tool = "Bash") {
  PermissionBroker::Pending p;
  p.id = "request";
  p.tool = std::move(tool);
  p.summary = "rm -rf build";
  if (questions)
    p.questions = {
        ossel::AskQuestion("Which colour?", "Colour", {{"Red", ""}, {"Blue", ""}}, false)};
  if (plan) p.plan = ossel::PlanProposal("# Ship it", std::nullopt);
  p.inTerminal = inTerminal;
  return p;
}

TEST(BannerContent, EachKindOfRequestHasItsIconHeadlineAndControls) {
  struct Case {
    const char* name;
    PermissionBroker::Pending request;
    BannerContent content;
  };
  const Case cases[] = {
      {"permission",
       pending(false, false, false, "Edit"),
       {"hand.raised.fill", "Allow Edit?", {C::deny, C::allow}}},
      {"question",
       pending(true, false, false),
       {"questionmark.bubble.fill",
        "Claude is asking (answer on your phone or here)",
        {C::answerQuestionHere}}},
      {"question in the terminal",
       pending(true, false, true),
       {"questionmark.bubble.fill", "Claude is asking — pick above, or answer on your phone", {}}},
      {"plan",
       pending(false, true, false),
       {"list.bullet.clipboard.fill",
        "Plan ready — how should Claude continue?",
        {C::answerPlanHere, C::keepPlanning, C::approvePlan}}},
      {"question with a plan",
       pending(true, true, false),
       {"questionmark.bubble.fill",
        "Claude is asking (answer on your phone or here)",
        {C::answerQuestionHere}}},
      {"permission whose hook ended unanswered",
       pending(false, false, true),
       {"hand.raised.fill", "Claude is asking — answer in its prompt above", {}}},
      {"plan whose hook ended unanswered",
       pending(false, true, true),
       {"list.bullet.clipboard.fill", "Claude is asking — answer in its prompt above", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether an answer here reaches it, as the broker tells for a request in the prompt.
    EXPECT_EQ(bannerContent(c.request, !c.request.inTerminal), c.content);
  }
}

class PermissionBannerTest : public WindowFixture {
protected:
  PermissionBroker& broker() { return manager->permissions(); }

  // Adds the request for a pane and shows it in a banner scoped to `pane`.
  std::string add(PermissionBroker::Pending request, HookPeer& peer) {
    request.sessionId = session;
    const std::string id = request.id;
    broker().add(std::move(request), peer.reply);
    return id;
  }

  ossel::Uuid session = ossel::Uuid::random();
  QWidget pane;
};

TEST_F(PermissionBannerTest, EachControlMakesItsBrokerCallOnceTheGuardHasPassed) {
  struct Case {
    const char* name;
    PermissionBroker::Pending request;
    C control;
    std::optional<ossel::ClaudePermissionMode> mode;
    const char* sent; // part of the decision line the hook tool receives
  };
  const Case cases[] = {
      {"allow", pending(false, false, false), C::allow, std::nullopt, "allow"},
      {"deny", pending(false, false, false), C::deny, std::nullopt, "deny"},
      {"answer a question here", pending(true, false, false), C::answerQuestionHere, std::nullopt,
       "ask"},
      {"answer a plan here", pending(false, true, false), C::answerPlanHere, std::nullopt, "ask"},
      {"keep planning", pending(false, true, false), C::keepPlanning, std::nullopt,
       "Keep planning."},
      {"approve with auto-accept edits", pending(false, true, false), C::approvePlan,
       ossel::ClaudePermissionMode::acceptEdits, "acceptEdits"},
      {"approve with manual edits", pending(false, true, false), C::approvePlan,
       ossel::ClaudePermissionMode::defaultMode, "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookPeer peer;
    auto request = c.request;
    request.id = ossel::Uuid::random().toString();
    add(request, peer);
    PermissionBanner banner(broker(), loop, &pane);
    banner.setRequest(*broker().shownRequest(session));
    ASSERT_NE(banner.control(c.control), nullptr);

    // Within the guard nothing is answered.
    banner.activate(c.control, c.mode);
    loop.advance(399ms);
    banner.activate(c.control, c.mode);
    EXPECT_EQ(peer.received(), "");
    loop.advance(1ms);
    banner.activate(c.control, c.mode);
    EXPECT_NE(peer.received().find(c.sent), std::string::npos) << peer.received();
    const bool stays = c.control == C::answerQuestionHere;
    EXPECT_EQ(broker().findPending(session).has_value(), stays);
    broker().cancelSession(session);
  }
}

TEST_F(PermissionBannerTest, ClicksAndKeysAnswerOnlyTheBannersOwnRequest) {
  windowTestApplication();
  HookPeer first;
  HookPeer second;
  add(pending(false, false, false), first);
  auto next = pending(false, false, false);
  next.id = "next";
  add(next, second);

  pane.resize(600, 100);
  auto* banner = new PermissionBanner(broker(), loop, &pane, &pane);
  banner->setRequest(*broker().shownRequest(session));
  pane.show();
  pane.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
  loop.advance(500ms);

  // The first request leaves; the banner still names it until the pane gives it the next one,
  // and a click meanwhile answers nothing else.
  broker().respond("request", ossel::PermissionDecision::deny);
  QTest::mouseClick(banner->control(C::allow), Qt::LeftButton);
  EXPECT_EQ(second.received(), "");

  // The next request starts its own guard: a double click on Allow does not approve it.
  banner->setRequest(*broker().shownRequest(session));
  QTest::mouseClick(banner->control(C::allow), Qt::LeftButton);
  QTest::keyClick(&pane, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(second.received(), "");

  loop.advance(400ms);
  pane.setFocus();
  QTest::keyClick(&pane, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_NE(second.received().find("allow"), std::string::npos);
}

// Only the agent's own prompt takes the answer: a click on the banner goes there (the pane
// gives its terminal the keyboard), and answers nothing.
TEST_F(PermissionBannerTest, AClickOnARequestInTheAgentsPromptGoesToThePane) {
  windowTestApplication();
  for (bool inTerminal : {true, false}) {
    SCOPED_TRACE(inTerminal ? "in the agent's prompt" : "held in its hook");
    HookPeer peer;
    add(pending(false, false, inTerminal), peer);
    pane.resize(600, 100);
    auto* banner = new PermissionBanner(broker(), loop, &pane, &pane);
    banner->setRequest(*broker().shownRequest(session));
    banner->resize(600, 60);
    pane.show();
    loop.advance(500ms);
    int focused = 0;
    banner->answered.connect([&] { ++focused; });
    QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(focused, inTerminal ? 1 : 0);
    EXPECT_EQ(peer.received(), "");
    EXPECT_TRUE(broker().findPending(session));
    delete banner;
    broker().cancelSession(session);
  }
}

// Every kind of request in banners from wide to as narrow and short as a pane makes them, at
// the usual and the largest desktop font: every button lies whole inside the banner and apart
// from the rest, cut with an ellipsis rather than clipped, the tightest height holds them in one
// row, and whatever the banner leaves out, its tooltip and accessible description
// and its buttons' hold the request's tool and command.
TEST_F(PermissionBannerTest, EveryFormKeepsItsButtonsInsideAndSaysWhatIsAsked) {
  struct Kind {
    const char* name;
    PermissionBroker::Pending request;
  };
  const Kind kinds[] = {{"permission", pending(false, false, false)},
                        {"question", pending(true, false, false)},
                        {"plan", pending(false, true, false)},
                        {"question in the prompt", pending(true, false, true)},
                        {"permission in the prompt", pending(false, false, true)}};
  const QString asked = "Bash: ls -la build";
  for (bool large : {false, true}) {
    const DesktopFontScope font(large);
    for (const Kind& kind : kinds) {
      HookPeer peer;
      auto request = kind.request;
      request.summary = asked.toStdString();
      add(request, peer);
      QWidget holder;
      auto* banner = new PermissionBanner(broker(), loop, &holder, &holder);
      banner->setRequest(*broker().shownRequest(session));
      holder.resize(800, 400);
      holder.show();
      for (int width : {600, 216, 150}) {
        const int roomy = banner->heightForWidth(width);
        const int least = banner->leastHeight(width);
        for (int height : {roomy, (roomy + least) / 2, least}) {
          if (height <= 0) continue;
          SCOPED_TRACE(std::string(kind.name) + (large ? ", 24 pt, " : ", ") +
                       std::to_string(width) + " x " + std::to_string(height));
          banner->setGeometry(0, 0, width, height);
          pump();
          for (const auto& problem : pellmoor::test::layoutProblems(banner))
            ADD_FAILURE() << problem;
          std::vector<QWidget*> buttons;
          for (C control : banner->content().controls) {
            QWidget* button = banner->control(control);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible());
            EXPECT_TRUE(banner->rect().contains(button->geometry()));
            EXPECT_TRUE(button->toolTip().contains(asked)) << button->toolTip().toStdString();
            EXPECT_TRUE(button->accessibleDescription().contains(asked));
            // What it says: its whole label, or the start of it and an ellipsis.
            const QString shown = static_cast<BannerButton*>(button)->shownText();
            const QString whole = static_cast<BannerButton*>(button)->text();
            EXPECT_TRUE(shown == whole ||
                        (shown.endsWith(QChar(0x2026)) && whole.startsWith(shown.chopped(1))) ||
                        whole.startsWith(shown))
                << shown.toStdString();
            buttons.push_back(button);
          }
          if (height == roomy) {
            EXPECT_TRUE(banner->findChild<QLabel*>("summary")->isVisible());
          }
          if (height == least)
            for (QWidget* button : buttons) EXPECT_EQ(button->y(), buttons.front()->y());
          EXPECT_TRUE(banner->toolTip().contains(asked));
          EXPECT_TRUE(banner->accessibleDescription().contains(asked));
          EXPECT_TRUE(banner->accessibleDescription().startsWith(
              QString::fromStdString(banner->content().headline)));
        }
      }
      // A banner with nothing to answer keeps its headline down to the height of that line.
      if (banner->content().controls.empty()) {
        auto* headline = banner->findChild<QWidget*>("headline");
        const int line = headline->sizeHint().height();
        banner->setGeometry(0, 0, 216, line + 2);
        pump();
        EXPECT_TRUE(headline->isVisible());
        EXPECT_TRUE(banner->rect().contains(headline->geometry()));
      }
      delete banner;
      broker().cancelSession(session);
    }
  }
}

// Both chords are the banner's while it shows, whether or not their button is there: one
// without its button would otherwise reach the agent as a Return or Backspace.
TEST_F(PermissionBannerTest, KeysAreHeldWhileShownAndReleasedAfterwards) {
  const std::vector<std::string> both{"Ctrl+Shift+Backspace", "Ctrl+Shift+Return"};
  struct Case {
    const char* name;
    PermissionBroker::Pending request;
  };
  const Case cases[] = {
      {"permission", pending(false, false, false)},
      {"plan", pending(false, true, false)},
      {"permission in the agent's prompt", pending(false, false, true)},
      {"question in the agent's prompt", pending(true, false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> held, released;
    bannerKeysHeld = [&](QWidget* scope, const std::vector<QKeySequence>& keys, bool hold) {
      EXPECT_EQ(scope, &pane);
      for (const auto& key : keys) (hold ? held : released).push_back(key.toString().toStdString());
    };
    HookPeer peer;
    add(c.request, peer);
    {
      PermissionBanner banner(broker(), loop, &pane);
      banner.setRequest(*broker().shownRequest(session));
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, both);
      EXPECT_TRUE(released.empty());
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, both);
    bannerKeysHeld = nullptr;
    broker().cancelSession(session);
  }
}

TEST_F(PermissionBannerTest, TheSummaryIsPlainSelectableTextOfAtMostTwoLines) {
  HookPeer peer;
  auto request = pending(false, false, false);
  request.summary = "<b>bold</b> <img src=\"/etc/passwd\"> " + std::string(400, 'x');
  add(request, peer);
  PermissionBanner banner(broker(), loop, &pane);
  banner.setRequest(*broker().shownRequest(session));
  auto* summary = banner.findChild<QLabel*>("summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->textFormat(), Qt::PlainText);
  EXPECT_TRUE(summary->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_LE(summary->maximumHeight(), 2 * summary->fontMetrics().lineSpacing() + 2);
  broker().cancelSession(session);
}

} // namespace
} // namespace tavrin::window
