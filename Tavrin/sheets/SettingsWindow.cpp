// SettingsWindow: the tabs, the one shared window and what the desktop gives it.
#include "Tavrin/sheets/SettingsWindow.hpp"

#include "Tavrin/sheets/AccountsSettings.hpp"
#include "Tavrin/sheets/DiagnosticsPane.hpp"
#include "Tavrin/sheets/GeneralSettings.hpp"
#include "Tavrin/sheets/RemoteFoldersPane.hpp"
#include "Tavrin/sheets/SettingsLoginItem.hpp"
#include "Tavrin/sheets/UnityRemoteSettings.hpp"
#include "Tavrin/window/FileManager.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrin::sheets {

SettingsPlatform SettingsPlatform::fromProcess(const std::filesystem::path& home) {
  SettingsPlatform platform;
  platform.autostartEntry = SettingsLoginItem::standardEntry(std::getenv("XDG_CONFIG_HOME"), home);
  platform.executable = QCoreApplication::applicationFilePath().toStdString();
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  platform.notificationTool = notificationSettingsTool(
      desktop ? desktop : "", [](std::string_view name) -> std::optional<std::string> {
        const QString found = QStandardPaths::findExecutable(
            QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        if (found.isEmpty()) return std::nullopt;
        return found.toStdString();
      });
  std::vector<std::filesystem::path> dataFolders;
  for (const QString& folder :
       QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
    dataFolders.emplace_back(folder.toStdString());
  platform.serviceMenuInstalled = isServiceMenuInstalled(dataFolders);
  platform.startDetached = [](const DesktopTool& tool) {
    QStringList arguments;
    for (const auto& argument : tool.arguments) arguments << QString::fromStdString(argument);
    QProcess::startDetached(QString::fromStdString(tool.program), arguments);
  };
  platform.revealFolder = [](const QString& folder) {
    window::revealInFileManager(folder, window::RevealFolder::selected);
  };
  return platform;
}

namespace {

QPointer<SettingsWindow>& sharedWindow() {
  static QPointer<SettingsWindow> window;
  return window;
}

// The tab row. One too narrow for every whole title (a large font on a small screen) cuts the
// titles rather than scrolling, down to a tab's icon, first letter and an ellipsis (Qt stops at
// two letters, which five tabs at the largest font do not fit): every tab stays in view, and
// the focused row reaches each with the arrow keys. Each whole title is a hover away.
class SettingsTabBar final : public QTabBar {
public:
  explicit SettingsTabBar(QWidget* parent) : QTabBar(parent) {
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideRight);
  }

protected:
  QSize minimumTabSizeHint(int index) const override {
    QSize least = QTabBar::minimumTabSizeHint(index);
    const QString title = tabText(index);
    if (title.size() <= 3) return least;
    const QFontMetrics metrics = fontMetrics();
    const int spared = metrics.horizontalAdvance(title.left(2) + "...") -
                       metrics.horizontalAdvance(title.left(1) + QChar(0x2026));
    least.rwidth() -= std::max(0, spared);
    return least;
  }
};

class SettingsTabs final : public QTabWidget {
public:
  explicit SettingsTabs(QWidget* parent) : QTabWidget(parent) {
    setTabBar(new SettingsTabBar(this));
  }
};

// A tab's page: its content at the top of a frameless scroll area. Every page asks for its
// content's whole room, so the tab widget is as tall as the tallest one and stays so whichever
// tab is shown; a window the screen cannot hold scrolls its pages instead.
class TabPage final : public QWidget {
public:
  TabPage(QWidget* content, QWidget* parent) : QWidget(parent), _content(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroller = new QScrollArea(this);
    // Tab goes from control to control, each scrolled into view; the area shows no focus.
    _scroller->setFocusPolicy(Qt::NoFocus);
    _scroller->setFrameShape(QFrame::NoFrame);
    _scroller->setWidgetResizable(true);
    _scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget(_scroller);
    holder->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content);
    column->addStretch(1);
    _scroller->setWidget(holder);
    _scroller->viewport()->setAutoFillBackground(false);
    // Tab from the tab bar into the page, or a click, shows the control as much as Tab within.
    window::followFocus(*_scroller);
    layout->addWidget(_scroller);
  }
  QWidget* content() const { return _content; }
  void setWidth(int width) {
    _width = width;
    updateGeometry();
  }
  // Wrapped captions need the width to know their height.
  QSize sizeHint() const override {
    QSize size = _content->sizeHint();
    if (_content->hasHeightForWidth()) size.setHeight(_content->heightForWidth(_width));
    return size;
  }
  QSize minimumSizeHint() const override { return {_content->minimumSizeHint().width(), 0}; }

private:
  QWidget* _content;
  QScrollArea* _scroller;
  int _width = SettingsWindow::tabsWidth;
};

void addStops(QWidget& widget, std::vector<QWidget*>& stops);

// The stops under `layout` in the order it shows them: a grid's and a form's by row, then
// column or label before field; a box's along its direction.
void addLayoutStops(QLayout& layout, std::vector<QWidget*>& stops) {
  std::vector<std::pair<std::pair<int, int>, QLayoutItem*>> items;
  auto* box = qobject_cast<QBoxLayout*>(&layout);
  const bool reversed = box && (box->direction() == QBoxLayout::RightToLeft ||
                                box->direction() == QBoxLayout::BottomToTop);
  for (int i = 0; i < layout.count(); ++i) {
    std::pair<int, int> place{reversed ? -i : i, 0};
    if (auto* grid = qobject_cast<QGridLayout*>(&layout)) {
      int row = 0, column = 0, rows = 0, columns = 0;
      grid->getItemPosition(i, &row, &column, &rows, &columns);
      place = {row, column};
    } else if (auto* form = qobject_cast<QFormLayout*>(&layout)) {
      int row = 0;
      QFormLayout::ItemRole role = QFormLayout::LabelRole;
      form->getItemPosition(i, &row, &role);
      place = {row, role == QFormLayout::FieldRole ? 1 : 0};
    }
    items.emplace_back(place, layout.itemAt(i));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [place, item] : items) {
    if (QWidget* widget = item->widget())
      addStops(*widget, stops);
    else if (QLayout* inner = item->layout())
      addLayoutStops(*inner, stops);
  }
}

// The controls under `widget` that Tab stops at, in reading order: top to bottom, and left to
// right along a row, as its layouts place them. A control that takes Tab is one stop, whatever
// it holds (a spin box's field, a list's rows).
void addStops(QWidget& widget, std::vector<QWidget*>& stops) {
  if (widget.isWindow()) return;
  if (widget.focusPolicy() & Qt::TabFocus) {
    stops.push_back(&widget);
    return;
  }
  if (QLayout* layout = widget.layout()) {
    addLayoutStops(*layout, stops);
    return;
  }
  for (QObject* child : widget.children())
    if (child->isWidgetType()) addStops(*static_cast<QWidget*>(child), stops);
}

} // namespace

SettingsWindow::SettingsWindow(const SettingsContext& context, QWidget* parent)
    // A dialog-type window: the platform names its parent as the window it is transient for, so
    // the window manager keeps it over the main window.
    : QWidget(parent, Qt::Dialog) {
  setObjectName("settingsWindow");
  setWindowTitle("Settings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  _tabs = new SettingsTabs(this);
  _tabs->setObjectName("tabs");
  _tabs->setDocumentMode(true);
  column->addWidget(_tabs);

  _general = new GeneralSettings(context, _tabs);
  _accounts = new AccountsSettings(context, _tabs);
  _phone = makePhoneTab(context, _tabs);
  _unityRemote = new UnityRemoteSettings(*context.desktop, *context.unity, _tabs);
  addTab(_general, "General", "gearshape");
  addTab(_accounts, "Accounts", "person.2");
  addTab(_phone, "Phone", "iphone");
  addTab(_unityRemote, "Unity Remote", "gamecontroller");
  if (context.bridge) {
    _diagnostics = new DiagnosticsPane(
        *context.manager, *context.bridge, *context.defaults,
        diagnostics::applicationRuns(context.manager->paths().supportDirectory()), _tabs);
    addTab(_diagnostics, "Diagnostics", "stethoscope");
  }
  // The first tab opens; no choice is remembered.
  _tabs->setCurrentIndex(0);
  fitToCurrentTab();
}

SettingsWindow::~SettingsWindow() = default;

SettingsWindow* SettingsWindow::present(const SettingsContext& context) {
  auto& window = sharedWindow();
  if (!window) {
    // A transient of the main window: the window manager keeps it over it.
    window = new SettingsWindow(context, context.mainWindow);
    window->placeOver(context.mainWindow);
  }
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

SettingsWindow* SettingsWindow::shared() {
  return sharedWindow();
}

QWidget* SettingsWindow::makePhoneTab(const SettingsContext& context, QWidget* parent) {
  if (context.bridge) return new RemoteFoldersPane(context.bridge->folderStore(), parent);
  auto* pane = new QWidget(parent);
  pane->setObjectName("phonePane");
  return pane;
}

void SettingsWindow::addTab(QWidget* page, const QString& title, std::string_view symbol) {
  _tabs->addTab(new TabPage(page, _tabs),
                QIcon(window::symbolPixmap(symbol, window::Theme::text.toQColor(),
                                           window::iconPixels(16), devicePixelRatioF())),
                title);
  _tabs->setTabToolTip(_tabs->count() - 1, title);
}

void SettingsWindow::fitToCurrentTab() {
  // The designed width, wider when the tab titles or a page's controls need more at the current
  // fonts; the same for every tab, so switching never changes it.
  int width = std::max(tabsWidth, _tabs->tabBar()->sizeHint().width());
  for (int i = 0; i < _tabs->count(); ++i)
    width = std::max(width,
                     static_cast<TabPage*>(_tabs->widget(i))->content()->minimumSizeHint().width());
  // Never wider than the screen holds: the tab bar cuts its titles, the pages scroll their rows.
  const QSize room = window::windowRoom(*this);
  const QMargins margins = layout()->contentsMargins();
  width = std::min(width, room.width() - margins.left() - margins.right());
  _tabs->setFixedWidth(width);
  for (int i = 0; i < _tabs->count(); ++i) static_cast<TabPage*>(_tabs->widget(i))->setWidth(width);
  // Sized once, to the tallest tab, within the screen less room for the window's frame.
  layout()->invalidate();
  layout()->activate();
  setFixedSize(layout()->sizeHint().boundedTo(room));
}

void SettingsWindow::placeOver(const QWidget* over) {
  QScreen* screen = over && over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The window's own rectangle, its frame not yet known: the title bar's room stays free above.
  const QRect area =
      screen->availableGeometry().adjusted(0, window::unframedAllowance.height(), 0, 0);
  QRect placed(QPoint(), size());
  placed.moveCenter(over && over->isVisible() ? over->geometry().center() : area.center());
  // Inside the free area, its top left first when it is larger than the area.
  placed.moveRight(std::min(placed.right(), area.right()));
  placed.moveBottom(std::min(placed.bottom(), area.bottom()));
  placed.moveLeft(std::max(placed.left(), area.left()));
  placed.moveTop(std::max(placed.top(), area.top()));
  move(placed.topLeft());
}

bool SettingsWindow::focusNextPrevChild(bool next) {
  followReadingOrder();
  return QWidget::focusNextPrevChild(next);
}

void SettingsWindow::followReadingOrder() {
  // Rows made later (an account added, the e-mails loaded) join the window's chain at its end;
  // the chain is put back in the page's reading order before each step along it.
  std::vector<QWidget*> stops{_tabs->tabBar()};
  if (auto* page = static_cast<TabPage*>(_tabs->currentWidget())) addStops(*page->content(), stops);
  for (std::size_t i = 1; i < stops.size(); ++i) setTabOrder(stops[i - 1], stops[i]);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
    fitToCurrentTab();
}

} // namespace tavrin::sheets
