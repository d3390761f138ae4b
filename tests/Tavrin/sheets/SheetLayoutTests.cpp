// Every sheet at the desktop fonts 9, 12.5 and 24 points, on the real model with real git: laid
// out from the rows it shows (nothing cut, nothing overlapping, every button and label whole),
// sized before the window system answers, and at 24 points compared with a golden image at
// each scale. The program runs offscreen at scales 1 and 2 with the view tests' fonts.
#include "ApplicationFixture.hpp"
#include "SheetsApplication.hpp"
#include "Tavrin/sheets/AccountPicker.hpp"
#include "Tavrin/sheets/AccountsSettings.hpp"
#include "Tavrin/sheets/BroadcastSheet.hpp"
#include "Tavrin/sheets/ChangesSheet.hpp"
#include "Tavrin/sheets/DiffView.hpp"
#include "Tavrin/sheets/NewSessionSheet.hpp"
#include "Tavrin/sheets/SettingsWindow.hpp"
#include "Tavrin/window/Style.hpp"
#include "tests/Vantrel/view/GoldenImage.hpp"
#include "tests/support/LayoutCheck.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyleOption>
#include <cmath>
#include <gtest/gtest.h>

namespace tavrin::sheets {
namespace {

using namespace testing;
using ossel::AgentKind;

class SheetLayouts : public ApplicationFixture {
protected:
  void SetUp() override {
    sheetsTestApplication("tavrin_sheets_tests");
    original = QApplication::font();
    installAgent();
    openApplication();
  }
  void TearDown() override {
    shown.reset();
    closeApplication();
    QApplication::setFont(original);
  }

  void useDesktopFont(double points) {
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
  }

  SheetContext context(bool asRoot = false) {
    SheetContext made;
    made.agentRefusesBypass = [asRoot] { return asRoot; };
    made.manager = &model->manager();
    made.accounts = &model->accounts();
    made.defaults = defaults.get();
    made.git = &model->git();
    made.launcher = &model->newSessionLauncher();
    made.home = home;
    return made;
  }

  // A workspace over `folder`, for the changes sheet.
  ossel::Uuid workspaceAt(const fs::path& folder) {
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "webapp";
    workspace.cwd = folder.string();
    model->manager().setWorkspaces({workspace});
    return workspace.id;
  }

  // The sheet's geometry right after it is shown, before any posted event runs: it must already
  // fit, whatever the machine's load makes of the event order.
  void expectFitsAsShown(QWidget& sheet, const std::string& where) {
    for (const auto& problem : pellmoor::test::layoutProblems(&sheet))
      ADD_FAILURE() << where << ": " << problem;
  }

  // At scale 2 the images show what the layout check cannot: text and icons drawn crisp.
  void expectGolden(QWidget& sheet, const std::string& name) {
    const auto result = vantrel::testing::compareWithGolden(
        sheet.grab().toImage(),
        "sheets-24pt-" + name + (sheet.devicePixelRatioF() >= 2 ? "@2x" : ""));
    EXPECT_TRUE(result.passed) << result.message;
  }

  QFont original;
  std::unique_ptr<QDialog> shown;
};

TEST_F(SheetLayouts, EverySheetFitsAtEveryDesktopFontSize) {
  const fs::path repo = makeRepository(home / "src");
  std::ofstream(repo / "tracked.txt") << "two\n";
  std::ofstream(repo / "a file with a rather long name.txt") << "fresh\n";
  const fs::path plain = home / "plain";
  fs::create_directories(plain);
  auto work = model->accounts().add("Work");
  ASSERT_TRUE(work.ok());
  std::ofstream(fs::path(work.value().configDir) / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"work@example.com"}})";

  struct Case {
    const char* name;
    std::function<QDialog*()> make;
    // What the sheet waits for once shown (its loads, its git query).
    std::function<bool(QDialog&)> ready;
  };
  const Case cases[] = {
      {"new-agent",
       [&] {
         // The longest form: accounts, a repository, the bypass and root captions.
         defaults->setString("launchPermissionMode", "bypassPermissions");
         auto* sheet = new NewSessionSheet(AgentKind::claude, context(true));
         sheet->setFolder(repo.string());
         return sheet;
       },
       [](QDialog& sheet) {
         auto& made = static_cast<NewSessionSheet&>(sheet);
         return made.isGitRepo() && made.accountPicker()->loadsApplied() > 0;
       }},
      {"new-shell",
       [&] {
         auto* sheet = new NewSessionSheet(AgentKind::shell, context());
         sheet->setFolder(plain.string());
         return sheet;
       },
       [](QDialog&) { return true; }},
      {"changes",
       [&] {
         return new ChangesSheet(workspaceAt(repo), ChangesSource::of(model->git()), context());
       },
       [](QDialog& sheet) {
         auto& made = static_cast<ChangesSheet&>(sheet);
         return made.fileList()->count() == 2 && !made.model().diff().empty();
       }},
      {"changes-outside-a-repository",
       [&] {
         return new ChangesSheet(workspaceAt(plain), ChangesSource::of(model->git()), context());
       },
       [](QDialog& sheet) { return !static_cast<ChangesSheet&>(sheet).model().isLoading(); }},
      {"broadcast", [&] { return new BroadcastSheet(context()); }, [](QDialog&) { return true; }},
  };
  for (double points : {9.0, 12.5, 24.0}) {
    useDesktopFont(points);
    for (const auto& c : cases) {
      const std::string where = std::string(c.name) + " at " + std::to_string(points) + " pt";
      SCOPED_TRACE(where);
      shown.reset(c.make());
      shown->show();
      expectFitsAsShown(*shown, where + ", as shown");
      ASSERT_TRUE(waitFor([&] { return c.ready(*shown); }));
      pump();
      expectFitsAsShown(*shown, where + ", loaded");
      if (points == 24.0) expectGolden(*shown, c.name);
    }
  }
}

// Every row of the account list draws its name once, in the text colour, and its e-mail muted;
// the highlighted row keeps both readable.
TEST_F(SheetLayouts, TheAccountListDrawsEachRowOnce) {
  auto work = model->accounts().add("Work");
  ASSERT_TRUE(work.ok());
  useDesktopFont(24);
  auto* sheet = new NewSessionSheet(AgentKind::claude, context());
  shown.reset(sheet);
  sheet->setFolder(home.string());
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return sheet->accountPicker()->loadsApplied() > 0; }));
  AccountPicker* picker = sheet->accountPicker();
  picker->showPopup();
  pump();
  QAbstractItemView* list = picker->view();
  list->setCurrentIndex(list->model()->index(1, 0));
  pump();
  expectGolden(*list, "account-list");
  picker->hidePopup();
}

// The selected file's row: names, folders and badge letters all keep 4.5:1 on the selection.
TEST_F(SheetLayouts, TheChangesSelectionKeepsItsTextReadable) {
  const QColor fill = ChangesSheet::selectionColor();
  struct Case {
    const char* what;
    QColor color;
  };
  const Case cases[] = {
      {"name", window::Theme::text.toQColor()},
      {"folder", window::Theme::secondaryText.toQColor()},
      {"modified", ChangesSheet::badgeColor(ChangedFile::Kind::modified)},
      {"added", ChangesSheet::badgeColor(ChangedFile::Kind::added)},
      {"deleted", ChangesSheet::badgeColor(ChangedFile::Kind::deleted)},
  };
  for (const auto& c : cases) EXPECT_GE(contrast(c.color, fill), 4.5) << c.what;
}

// Outside a repository the sentence spans the sheet, with no empty diff pane beside it.
TEST_F(SheetLayouts, AFolderOutsideARepositoryShowsThePlainSentence) {
  const fs::path plain = home / "plain";
  fs::create_directories(plain);
  auto* sheet = new ChangesSheet(workspaceAt(plain), ChangesSource::of(model->git()), context());
  shown.reset(sheet);
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return !sheet->model().isLoading(); }));
  pump();
  EXPECT_EQ(sheet->panelTitle()->text(), "No changes to show");
  EXPECT_EQ(sheet->panelText()->text(), "This folder isn't inside a git repository.");
  auto* diff = sheet->findChild<DiffView*>();
  ASSERT_TRUE(diff);
  EXPECT_FALSE(diff->isVisible());
  EXPECT_GE(sheet->emptyPanel()->width(), sheet->width() - 2);
  EXPECT_EQ(diff->cursorWidth(), 0);
}

// The new-agent sheet's controls start at one x, whichever form holds them.
TEST_F(SheetLayouts, TheNewAgentSheetsControlsStartAtOneX) {
  for (double points : {9.0, 24.0}) {
    SCOPED_TRACE(points);
    useDesktopFont(points);
    auto* sheet = new NewSessionSheet(AgentKind::claude, context());
    shown.reset(sheet);
    sheet->setFolder(home.string());
    sheet->show();
    pump();
    auto x = [&](const char* name) {
      auto* control = sheet->findChild<QWidget*>(name);
      return control ? control->mapTo(sheet, QPoint(0, 0)).x() : -1;
    };
    const int title = x("title");
    EXPECT_GT(title, 0);
    EXPECT_EQ(x("model"), title);
    EXPECT_EQ(x("permissions"), title);
    EXPECT_EQ(sheet->accountPicker()->mapTo(sheet, QPoint(0, 0)).x(), title);
  }
}

// Buttons pad their text, and check boxes, spin-box arrows and icons grow, with the desktop font:
// at 24 points none stays at its 13-pixel design beside 32-pixel letters.
TEST_F(SheetLayouts, ControlsGrowWithTheDesktopFont) {
  for (double points : {9.0, 12.5, 24.0}) {
    SCOPED_TRACE(points);
    useDesktopFont(points);
    QWidget holder;
    auto* button = new QPushButton("Save as Snippet", &holder);
    auto* box = new QCheckBox("Isolate in a git worktree", &holder);
    auto* spin = new QSpinBox(&holder);
    auto* icon = new window::SymbolLabel("star.fill", Qt::white, 14, &holder);
    const int line = QFontMetrics(QApplication::font()).height();
    const int least = static_cast<int>(line * 0.6);

    const int text = button->fontMetrics().horizontalAdvance(button->text());
    EXPECT_GE((button->sizeHint().width() - text) / 2, static_cast<int>(line * 0.45))
        << "button side padding";

    QStyleOptionButton check;
    check.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &check, box);
    EXPECT_GE(indicator.height(), least) << "check box";

    spin->resize(spin->sizeHint());
    QStyleOptionSpinBox field;
    field.initFrom(spin);
    field.rect = spin->rect();
    field.subControls = QStyle::SC_All;
    field.buttonSymbols = QAbstractSpinBox::UpDownArrows;
    const QRect up =
        spin->style()->subControlRect(QStyle::CC_SpinBox, &field, QStyle::SC_SpinBoxUp, spin);
    const QRect edit = spin->style()->subControlRect(QStyle::CC_SpinBox, &field,
                                                     QStyle::SC_SpinBoxEditField, spin);
    EXPECT_GE(up.width(), least) << "spin arrows";
    EXPECT_LE(edit.right(), up.left()) << "the arrows cover the number";

    EXPECT_GE(icon->width(), std::max(14, static_cast<int>(14 * line / 20.0))) << "icon";
  }
}

// A section heading is never smaller than the text it heads, at any desktop font.
TEST_F(SheetLayouts, HeadingsAreNoSmallerThanTheirText) {
  SettingsContext settings;
  settings.manager = &model->manager();
  settings.accounts = &model->accounts();
  settings.defaults = defaults.get();
  settings.home = home;
  for (double points : {9.0, 12.5, 24.0}) {
    SCOPED_TRACE(points);
    useDesktopFont(points);
    AccountsSettings pane(settings);
    QLabel* heading = nullptr;
    for (auto* label : pane.findChildren<QLabel*>())
      if (label->text() == "Add account") heading = label;
    ASSERT_TRUE(heading);
    const auto* field = pane.findChild<QWidget*>("newName");
    ASSERT_TRUE(field);
    EXPECT_GE(QFontInfo(heading->font()).pointSizeF(), QFontInfo(field->font()).pointSizeF());
  }
}

// A long name and a deep folder elide in their row, the name at its end and the folder at its
// head; the list never scrolls sideways.
TEST_F(SheetLayouts, LongNamesInTheChangesListElide) {
  const fs::path repo = makeRepository(home / "src");
  const fs::path deep = repo / "a folder with a long name" / "and another folder inside it" /
                        "and one more folder below that" / "and the last one";
  fs::create_directories(deep);
  std::ofstream(deep / (std::string(80, 'x') + ".txt")) << "fresh\n";
  auto* sheet = new ChangesSheet(workspaceAt(repo), ChangesSource::of(model->git()), context());
  shown.reset(sheet);
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return sheet->fileList()->count() == 1; }));
  pump();
  QListWidget* list = sheet->fileList();
  QWidget* row = list->itemWidget(list->item(0));
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  EXPECT_LE(row->geometry().right(), list->viewport()->width());
  const auto* name = row->findChild<window::ElidedLabel*>("name");
  const auto* folder = row->findChild<window::ElidedLabel*>("folder");
  ASSERT_TRUE(name && folder);
  EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026))) << name->shownText().toStdString();
  EXPECT_TRUE(folder->shownText().startsWith(QChar(0x2026))) << folder->shownText().toStdString();
  EXPECT_TRUE(folder->shownText().endsWith("the last one")) << folder->shownText().toStdString();
}

} // namespace
} // namespace tavrin::sheets
