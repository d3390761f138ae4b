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
#include "Tavrin/window/Theme.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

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

// A tab's page. The tab widget is as tall as its tallest page; pages not shown ask for no room,
// so the window follows the one shown. A page taller than the screen leaves scrolls inside it.
class TabPage final : public QWidget {
public:
  TabPage(QWidget* content, QWidget* parent) : QWidget(parent), _content(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName("pageScroll");
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setWidget(content);
    layout->addWidget(_scroll);
  }
  QWidget* content() const { return _content; }
  // The content's height at `width`, however tall.
  int naturalHeight(int width) const {
    return _content->hasHeightForWidth() ? _content->heightForWidth(width)
                                         : _content->sizeHint().height();
  }
  void setCurrent(bool current, int width, int tallest) {
    _current = current;
    _width = width;
    _tallest = tallest;
    updateGeometry();
  }
  QSize sizeHint() const override {
    if (!_current) return {0, 0};
    return {_width, std::min(naturalHeight(contentWidth()), _tallest)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool hasHeightForWidth() const override { return false; }
  int scrollBarWidth() const { return _scroll->verticalScrollBar()->sizeHint().width(); }

private:
  // The room beside the scroll bar, which shows only when the page is cut.
  int contentWidth() const {
    return naturalHeight(_width) > _tallest ? _width - scrollBarWidth() : _width;
  }
  QWidget* _content;
  QScrollArea* _scroll;
  bool _current = false;
  int _width = SettingsWindow::tabsWidth;
  int _tallest = QWIDGETSIZE_MAX;
};

} // namespace

SettingsWindow::SettingsWindow(const SettingsContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setObjectName("settingsWindow");
  setWindowTitle("Settings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSizeConstraint(QLayout::SetFixedSize);
  _tabs = new QTabWidget(this);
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
  connect(_tabs, &QTabWidget::currentChanged, this, [this] { fitToCurrentTab(); });
  fitToCurrentTab();
}

SettingsWindow::~SettingsWindow() = default;

SettingsWindow* SettingsWindow::present(const SettingsContext& context) {
  auto& window = sharedWindow();
  if (!window) window = new SettingsWindow(context);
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
  _tabs->addTab(
      new TabPage(page, _tabs),
      QIcon(window::symbolPixmap(symbol, window::Theme::text.toQColor(), 16, devicePixelRatioF())),
      title);
}

void SettingsWindow::fitToCurrentTab() {
  // No taller than the screen's free height with the window's frame, margins and tab bar.
  int tallest = QWIDGETSIZE_MAX;
  if (const QScreen* shownOn = screen()) {
    const int frame = isVisible() ? frameGeometry().height() - geometry().height() : 32;
    const QMargins margins = layout()->contentsMargins();
    tallest = std::max(120, shownOn->availableGeometry().height() - frame - margins.top() -
                                margins.bottom() - _tabs->tabBar()->sizeHint().height() - 8);
  }
  // The designed width, wider when the tab titles or a page's controls need more at the current
  // fonts, and by a scroll bar when a page must scroll; the same for every tab, so switching
  // never changes it.
  int width = std::max(tabsWidth, _tabs->tabBar()->sizeHint().width());
  for (int i = 0; i < _tabs->count(); ++i)
    width = std::max(width,
                     static_cast<TabPage*>(_tabs->widget(i))->content()->minimumSizeHint().width());
  for (int i = 0; i < _tabs->count(); ++i)
    if (auto* page = static_cast<TabPage*>(_tabs->widget(i));
        page->naturalHeight(width) > tallest) {
      width += page->scrollBarWidth();
      break;
    }
  _tabs->setFixedWidth(width);
  for (int i = 0; i < _tabs->count(); ++i)
    static_cast<TabPage*>(_tabs->widget(i))->setCurrent(i == _tabs->currentIndex(), width, tallest);
}

void SettingsWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
    fitToCurrentTab();
}

} // namespace tavrin::sheets
