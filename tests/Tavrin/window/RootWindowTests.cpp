// The root window: columns, the empty state, the toolbar's phone button, sheets and alerts that
// follow the model's flags, phones waiting for approval, and revealing the sidebar's search.
#include "Tavrin/window/RootWindow.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "WindowTestSupport.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::window {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;

class RootWindowTest : public WindowFixture {
protected:
  RootWindowTest() : model(*manager), window(model, phone) {
    window.resize(1100, 700);
    window.show();
    pump();
  }

  QString alertTitle() {
    auto* dialog = window.approvalAlert();
    return dialog ? dialog->findChild<QLabel*>("title")->text() : QString();
  }

  RecordingWindowModel model;
  RecordingPhone phone;
  RootWindow window;
};

TEST_F(RootWindowTest, TheDetailColumnFollowsTheSelection) {
  EXPECT_TRUE(window.emptyView());
  EXPECT_FALSE(window.workspaceView());
  // The designed widths, or more when the sidebar's content needs more at the fonts in use.
  const int least = window.sidebar()->minimumSizeHint().width();
  EXPECT_GE(least, RootWindow::sidebarMinimum);
  EXPECT_EQ(window.splitter()->sizes().front(), std::max(RootWindow::sidebarInitial, least));
  EXPECT_EQ(window.sidebar()->maximumWidth(), 380);

  // The empty state's buttons bring the window forward and ask for the new-session sheet.
  window.emptyView()->shellButton()->click();
  pump();
  EXPECT_EQ(model.calls[0], "show main window");
  EXPECT_EQ(model.calls[1], "new session shell");
  ASSERT_NE(window.presentedSheet(Sheet::newSession), nullptr);
  window.presentedSheet(Sheet::newSession)->reject();
  pump();

  const auto first = addPane();
  const auto one = showWorkspace(PaneNode::leaf(first), first);
  pump();
  ASSERT_TRUE(window.workspaceView());
  EXPECT_FALSE(window.emptyView());
  QPointer<WorkspaceView> shown = window.workspaceView();

  // Another workspace gets a new view; closing the last pane brings the empty state back.
  const auto second = addPane();
  showWorkspace(PaneNode::leaf(second), second);
  pump();
  EXPECT_FALSE(shown);
  ASSERT_TRUE(window.workspaceView());
  manager->closeSession(second);
  manager->setSelectedWorkspaceId(one.id);
  pump();
  EXPECT_EQ(window.workspaceView()->workspaceId(), one.id);
  manager->closeSession(first);
  manager->setSelectedWorkspaceId(std::nullopt);
  pump();
  EXPECT_TRUE(window.emptyView());
  EXPECT_FALSE(window.workspaceView());
}

// Three busy panes side by side, one with a banner, ask the window for no more than the
// sidebar and three smallest panes: the panes' headers give way rather than widening it.
TEST_F(RootWindowTest, ThreeBusyPanesFitACommonLaptopScreen) {
  std::vector<ossel::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(addPane(ossel::AgentKind::claude,
                          "a pane whose title says a great deal " + std::to_string(i)));
    ossel::AgentSession::Changes changes;
    changes.gitBranch = ossel::FieldUpdate<std::string>::set("feature/long-branch-name");
    changes.lastMessage = ossel::FieldUpdate<std::string>::set("reading the files");
    if (i == 0) changes.permissionMode = ossel::ClaudePermissionMode::acceptEdits;
    changes.status = ossel::AgentStatus::waitingPermission;
    manager->updateSession(ids.back(), changes);
  }
  manager->setRemoteSize(PaneDimensions{48, 20}, ids[1]);
  showWorkspace(
      PaneNode::split(SplitAxis::horizontal,
                      {PaneNode::leaf(ids[0]), PaneNode::leaf(ids[1]), PaneNode::leaf(ids[2])}),
      ids[0]);
  HookPeer peer;
  manager->permissions().add(request(ids[2]), peer.reply);
  pump();
  const auto layout = manager->selectedWorkspace()->layout;
  EXPECT_LE(window.minimumSize().width(),
            std::max(RootWindow::minimumWidth, window.sidebar()->minimumSizeHint().width() + 1 +
                                                   12 + paneTreeMinimum(layout).width()));
  manager->permissions().cancelSession(ids[2]);
}

TEST_F(RootWindowTest, ThePhoneButtonShowsTheBadgeOnlyOncePaired) {
  EXPECT_FALSE(window.connectionBadge()->isVisibleTo(&window));
  for (auto status : {PhoneBridge::Status::connecting, PhoneBridge::Status::connected,
                      PhoneBridge::Status::offline}) {
    phone.setStatus(status);
    pump();
    EXPECT_TRUE(window.connectionBadge()->isVisibleTo(&window));
    EXPECT_EQ(window.connectionBadge()->text(), connectionLabel(status));
  }
  phone.setStatus(PhoneBridge::Status::notPaired);
  pump();
  EXPECT_FALSE(window.connectionBadge()->isVisibleTo(&window));
  // The pairing sheet is not registered here, so its button stays disabled.
  EXPECT_FALSE(window.phoneButton()->isEnabled());
  EXPECT_EQ(window.phoneButton()->toolTip(), "Control these agents from your phone");
}

TEST_F(RootWindowTest, EachFlagOpensItsSheetAndClosingItClearsTheFlag) {
  struct Case {
    Sheet sheet;
    std::function<void()> raise;
    std::function<bool()> isSet;
  };
  const Case cases[] = {
      {Sheet::update, [&] { model.setIsUpdateSheetPresented(true); },
       [&] { return model.isUpdateSheetPresented(); }},
      {Sheet::pairing, [&] { model.setIsPairingPresented(true); },
       [&] { return model.isPairingPresented(); }},
      {Sheet::changes, [&] { model.setChangesWorkspaceId(ossel::Uuid::random()); },
       [&] { return model.changesWorkspaceId().has_value(); }},
      {Sheet::broadcast, [&] { model.setIsBroadcastPresented(true); },
       [&] { return model.isBroadcastPresented(); }},
      {Sheet::newSession, [&] { model.setNewSessionAgent(ossel::AgentKind::claude); },
       [&] { return model.newSessionAgent().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RootWindow::notBuiltText(c.sheet).toStdString());
    c.raise();
    pump();
    auto* sheet = qobject_cast<QMessageBox*>(window.presentedSheet(c.sheet));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), RootWindow::notBuiltText(c.sheet));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    sheet->button(QMessageBox::Ok)->click();
    pump();
    EXPECT_FALSE(c.isSet());
    EXPECT_EQ(window.presentedSheet(c.sheet), nullptr);
  }

  // A registered sheet is shown instead; clearing the flag elsewhere closes it.
  QPointer<QDialog> made;
  RootWindow::registerSheet(Sheet::broadcast, [&](QWidget* parent) {
    made = new QDialog(parent);
    return made.data();
  });
  model.setIsBroadcastPresented(true);
  pump();
  EXPECT_EQ(window.presentedSheet(Sheet::broadcast), made.data());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->isVisible());
  model.setIsBroadcastPresented(false);
  pump();
  EXPECT_FALSE(made && made->isVisible());
  RootWindow::registerSheet(Sheet::broadcast, nullptr);

  // Closing the new-session sheet clears the flag, so asking again opens it again.
  model.setNewSessionAgent(ossel::AgentKind::shell);
  pump();
  window.presentedSheet(Sheet::newSession)->reject();
  pump();
  EXPECT_FALSE(model.newSessionAgent());
  model.setNewSessionAgent(ossel::AgentKind::shell);
  pump();
  EXPECT_NE(window.presentedSheet(Sheet::newSession), nullptr);
}

TEST_F(RootWindowTest, TheErrorAlertShowsTheMessageUntilOk) {
  model.setErrorMessage("Could not start <b>git</b>");
  pump();
  auto* alert = window.errorAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->windowTitle(), "Something went wrong");
  EXPECT_EQ(alert->informativeText(), "Could not start <b>git</b>");
  EXPECT_EQ(alert->textFormat(), Qt::PlainText);
  auto* informative = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_NE(informative, nullptr);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  alert->button(QMessageBox::Ok)->click();
  pump();
  EXPECT_FALSE(model.errorMessage());
  EXPECT_EQ(window.errorAlert(), nullptr);
}

TEST_F(RootWindowTest, PhonesAreOfferedOneAtATimeAndNotWhilePairing) {
  phone.setPending({{"one", "Kim's phone", "1234-5678"}, {"two", "Other", "9999"}});
  pump();
  EXPECT_EQ(alertTitle(), "Allow “Kim's phone” to control this computer?");
  auto* message = window.approvalAlert()->findChild<QLabel*>("message");
  EXPECT_TRUE(message->text().startsWith("Code on your phone should read 1234-5678."));

  // Escape and closing do nothing; Return denies.
  QTest::keyClick(window.approvalAlert(), Qt::Key_Escape);
  window.approvalAlert()->close();
  pump();
  EXPECT_TRUE(window.approvalAlert()->isVisible());
  EXPECT_TRUE(phone.calls.empty());
  QTest::keyClick(window.approvalAlert(), Qt::Key_Return);
  pump();
  EXPECT_THAT(phone.calls, ElementsAre("deny one"));
  EXPECT_EQ(alertTitle(), "Allow “Other” to control this computer?");

  // While the pairing sheet is open nothing is offered; afterwards the device is.
  model.setIsPairingPresented(true);
  pump();
  EXPECT_EQ(window.approvalAlert(), nullptr);
  model.setIsPairingPresented(false);
  pump();
  ASSERT_NE(window.approvalAlert(), nullptr);
  window.approvalAlert()->findChild<QPushButton*>("allow")->click();
  pump();
  EXPECT_THAT(phone.calls, ElementsAre("deny one", "approve two"));
  EXPECT_EQ(window.approvalAlert(), nullptr);
}

TEST_F(RootWindowTest, AnAnswerForADeviceThatLeftDoesNothing) {
  phone.setPending({{"one", "Kim", "1"}});
  pump();
  auto* allow = window.approvalAlert()->findChild<QPushButton*>("allow");
  // The device leaves before the alert heard of it.
  phone.setPending({});
  allow->click();
  pump();
  EXPECT_TRUE(phone.calls.empty());
  EXPECT_EQ(window.approvalAlert(), nullptr);
}

TEST(ApprovalText, NamesAndCodesLoseInvisibleCharactersAndAreCut) {
  struct Case {
    std::string in;
    std::string name;
    std::string code;
  };
  const Case cases[] = {
      {"Kim", "Kim", "Kim"},
      {"evil\u202Eenohp\u200B\n", "evilenohp", "evilenohp"},
      {"\x1b[31mred", "[31mred", "[31mred"},
      {std::string(100, 'a'), std::string(64, 'a'), std::string(16, 'a')},
      {"ünïcödé-✓", "ünïcödé-✓", "ünïcödé-✓"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvalName(c.in), c.name);
    EXPECT_EQ(approvalCode(c.in), c.code);
  }
}

TEST_F(RootWindowTest, RevealingTheSearchShowsTheSidebarFirst) {
  std::vector<std::string> focused;
  QObject::connect(&window, &RootWindow::focusWorkspaceSearch, [&] { focused.push_back("focus"); });
  // Shown: at once.
  window.revealSidebarSearch();
  EXPECT_EQ(focused.size(), 1u);

  // Hidden: the sidebar appears, the field is focused a quarter second later.
  window.sidebarToggle()->trigger();
  EXPECT_FALSE(window.isSidebarVisible());
  window.revealSidebarSearch();
  EXPECT_TRUE(window.isSidebarVisible());
  EXPECT_TRUE(window.sidebarToggle()->isChecked());
  EXPECT_EQ(focused.size(), 1u);
  loop.advance(249ms);
  EXPECT_EQ(focused.size(), 1u);
  loop.advance(1ms);
  EXPECT_EQ(focused.size(), 2u);
}

// The toolbar's icons grow with the desktop font as the pane headers' do: beside the text as
// large at the largest font as at the 13-pixel one the look is drawn around.
TEST_F(RootWindowTest, TheToolbarIconsGrowWithTheDesktopFont) {
  std::vector<double> perCapital;
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "24 pt" : "13 px");
    const DesktopFontScope font(large);
    {
      RootWindow shown(model, phone);
      shown.show();
      pump();
      auto* toolbar = shown.findChild<QToolBar*>("toolbar");
      ASSERT_TRUE(toolbar);
      const int capHeight = QFontMetrics(QApplication::font()).capHeight();
      const auto* toggle = toolbar->widgetForAction(shown.sidebarToggle());
      ASSERT_TRUE(toggle);
      for (const QWidget* button : {toggle, static_cast<const QWidget*>(shown.phoneButton())}) {
        const QSize icon = static_cast<const QToolButton*>(button)->iconSize();
        EXPECT_GE(button->height(), icon.height());
        if (large) {
          EXPECT_GE(icon.height(), capHeight);
        }
      }
      perCapital.push_back(static_cast<double>(toolbar->iconSize().height()) / capHeight);
    }
  }
  ASSERT_EQ(perCapital.size(), 2u);
  EXPECT_GE(perCapital[1], 0.9 * perCapital[0]);
}

} // namespace
} // namespace tavrin::window
