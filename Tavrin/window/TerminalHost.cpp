// TerminalHost: the pane's view terminal and the containers that show it.
#include "Tavrin/window/TerminalHost.hpp"

#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/window/BannerKeys.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Vantrel/view/KeyboardInput.hpp"
#include "Vantrel/view/TerminalFindBar.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QResizeEvent>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace tavrin::window {

namespace {

// Adapts a view to the interface that `window::applyTerminalAppearance` writes through. It keeps a
// bare reference, so it must not outlive the view; `ViewPaneTerminal::applyTerminalAppearance`
// makes one on the stack for a single call.
class ViewAppearance final : public TerminalAppearanceTarget {
public:
  explicit ViewAppearance(vantrel::TerminalView& view) : _view(view) {}
  void setFont(const QFont& font) override { _view.setTerminalFont(font); }
  void setNativeBackgroundColor(const QColor& color) override {
    _view.setNativeBackgroundColor(color);
  }
  void setNativeForegroundColor(const QColor& color) override {
    _view.setNativeForegroundColor(color);
  }
  void setCaretColor(const QColor& color) override { _view.setCaretColor(color); }
  // The option-as-meta setting is accepted and dropped: it changes nothing on this view.
  void setOptionAsMetaKey(bool) override {}

private:
  vantrel::TerminalView& _view;
};

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
  return {data.begin(), data.end()};
}

QString menuTitle(commands::Command command) {
  const auto& item = commands::menuItem(command);
  // The title is passed with its length, so it needs no terminating zero.
  QString title = QString::fromUtf8(item.title.data(), static_cast<qsizetype>(item.title.size()));
  // QMenu draws the text after a tab in its shortcut column. This only displays the keys; it does
  // not bind them to the action.
  if (item.shortcut) title += "\t" + QString::fromStdString(commands::shortcutText(*item.shortcut));
  return title;
}

// The pane's context menu: the Edit menu's clipboard items, acting on this view. A right click
// the program takes as a mouse report opens nothing (Shift still opens it).
void showContextMenu(vantrel::TerminalView& view, const QPoint& at) {
  if (view.allowMouseReporting() && view.currentMouseMode() != vantrel::MouseMode::off &&
      !QApplication::keyboardModifiers().testFlag(Qt::ShiftModifier))
    return;
  QMenu menu(&view);
  // The actions reach the view through a guarded pointer, which reads null once the view is
  // deleted.
  QPointer<vantrel::TerminalView> target(&view);
  auto add = [&](commands::Command command, auto step) {
    QAction* action = menu.addAction(menuTitle(command));
    QObject::connect(action, &QAction::triggered, &view, [target, step] {
      if (target) step(*target);
    });
    return action;
  };
  // Whether Copy is enabled is settled here, from the selection at the moment the menu is built.
  add(commands::Command::copy, [](vantrel::TerminalView& v) {
    v.copy();
  })->setEnabled(view.selectionActive());
  add(commands::Command::paste, [](vantrel::TerminalView& v) { v.paste(); });
  add(commands::Command::pasteSelection,
      [](vantrel::TerminalView& v) { v.pastePrimarySelection(); });
  menu.addSeparator();
  add(commands::Command::selectAll, [](vantrel::TerminalView& v) { v.selectAll(); });
  fitMenuToScreen(menu);
  // `exec` returns only when the menu closes, so the menu on the stack lives through the action
  // the user picks.
  menu.exec(view.mapToGlobal(at));
}

} // namespace

// ----- ViewPaneTerminal ---------------------------------------------------------------------

std::shared_ptr<ViewPaneTerminal> ViewPaneTerminal::create(std::shared_ptr<Settings> defaults) {
  // The delegate is set here and not in the constructor, because a shared pointer to the terminal
  // exists only once `make_shared` has returned.
  auto terminal = std::make_shared<ViewPaneTerminal>(Token{});
  terminal->_view->setTerminalDelegate(terminal);
  if (defaults) {
    terminal->applyTerminalAppearance(Preferences::read(*defaults));
    // The handler holds the terminal weakly. The terminal owns this connection, so a strong
    // pointer in the handler could keep both alive for good.
    terminal->_preferenceChanges = Preferences::subscribe(
        *defaults, [weak = std::weak_ptr<ViewPaneTerminal>(terminal)](const Preferences& changed) {
          if (auto alive = weak.lock()) alive->applyTerminalAppearance(changed);
        });
    // Moved only now, as the calls above still read through `defaults`. `_defaults` is declared
    // before `_preferenceChanges`, so on destruction the connection goes before the store is
    // released.
    terminal->_defaults = std::move(defaults);
  }
  return terminal;
}

// The cast is made on the pointer, so another kind of terminal gives null where a reference cast
// would throw.
ViewPaneTerminal* ViewPaneTerminal::of(const PTYSession& pane) {
  return dynamic_cast<ViewPaneTerminal*>(&pane.terminal());
}

// `_terminal` is initialised from `_view` and relies on `_view` being declared first. Being
// shared, it stays usable even if the view is deleted before this object.
ViewPaneTerminal::ViewPaneTerminal(Token)
    : _view(new vantrel::TerminalView), _terminal(_view->terminal()) {
  // A widget without a parent would open as a window of its own if shown, so the view stays hidden
  // until a container's `attach` adopts it.
  _view->hide();
  for (const auto& key : bannerKeys()) _view->keyboard().addReservedKeySequence(key);
  _view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(_view.data(), &QWidget::customContextMenuRequested, _view.data(),
                   [view = _view](const QPoint& at) {
                     if (view) showContextMenu(*view, at);
                   });
}

// If Qt already deleted the view, the guarded pointer is null and this does nothing. Otherwise the
// view goes here, and Qt takes it out of any container still showing it.
ViewPaneTerminal::~ViewPaneTerminal() {
  delete _view.data();
}

// The sink keeps its own weak copy of the delegate, so changing `_delegate` alone would leave keys
// going to the old one; both are replaced together here. Input that arrives once the delegate is
// gone is dropped.
void ViewPaneTerminal::setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) {
  _delegate = std::move(delegate);
  // Keys the view encoded and pastes it filtered take the pane's input road, like every other
  // input of the pane.
  if (_view)
    _view->setInputSink([pane = _delegate](std::vector<std::uint8_t> bytes) {
      if (auto current = pane.lock())
        current->sendUserInput(std::move(bytes), InputSource::terminal);
    });
}

void ViewPaneTerminal::feed(std::span<const std::uint8_t> bytes) {
  if (_view) _view->feed(bytes);
}

// The returned function captures only the shared sender, neither this object nor the view, so it
// does not depend on their lifetime. With no view the result is an empty function, which a caller
// must test for before calling.
PaneTerminal::AnyThreadFeed ViewPaneTerminal::anyThreadFeed() const {
  if (!_view) return {};
  return [sender = _view->sharedFeedSender()](std::span<const std::uint8_t> bytes) {
    sender->feed(bytes);
  };
}

// Recording goes through `_terminal`, which needs no view; only revealing the caret does.
void ViewPaneTerminal::recordUserInput(std::span<const std::uint8_t> bytes, InputSource source) {
  _terminal->recordUserInput(bytes);
  if (source == InputSource::elsewhere && _view) _view->revealCaretAfterInput();
}

PaneDimensions ViewPaneTerminal::dimensions() const {
  if (!_view) return {};
  const vantrel::TerminalDimensions size = _view->terminalDimensions();
  return PaneDimensions{size.cols, size.rows};
}

bool ViewPaneTerminal::bracketedPasteMode() const {
  // With no view left to ask, bracketed paste is reported as on.
  if (!_view) return true;
  const auto& terminal = _view->terminal();
  // The mode is read under the terminal's lock, since output may be fed from another thread at the
  // same time.
  return terminal->terminalLock().with([&] { return terminal->modes().bracketedPasteMode; });
}

std::unique_ptr<vantrel::TerminalOscObservation>
ViewPaneTerminal::observeOscEvents(std::function<void(const vantrel::TerminalOscEvent&)> handler,
                                   vantrel::TerminalOscFilter filter) {
  if (!_view) return nullptr;
  return _view->observeOscEvents(std::move(handler), std::move(filter));
}

bool ViewPaneTerminal::oscEventsDelivered() const {
  return !_view || _view->terminal()->oscEventsDelivered();
}

void ViewPaneTerminal::applyTerminalAppearance(const Preferences& preferences) {
  if (!_view) return;
  ViewAppearance target(*_view);
  // The `window::` is needed: the member of the same name hides the free function inside this
  // class.
  window::applyTerminalAppearance(target, preferences);
}

// The new columns and rows are not passed on. The delegate learns only that the size changed and
// can read it from `dimensions()`.
void ViewPaneTerminal::sizeChanged(vantrel::TerminalView&, std::int64_t, std::int64_t) {
  if (auto pane = _delegate.lock()) pane->sizeChanged();
}

// Bytes sent once the delegate is gone are dropped. Replies take their own call, `sendReply`, so
// the delegate can tell the two apart.
void ViewPaneTerminal::send(vantrel::TerminalView&, std::span<const std::uint8_t> data) {
  if (auto pane = _delegate.lock()) pane->send(data);
}

void ViewPaneTerminal::sendReply(vantrel::TerminalView&, std::span<const std::uint8_t> data) {
  if (auto pane = _delegate.lock()) pane->sendReply(data);
}

// The view hands over only links its policy approved (after the user confirmed where asked);
// its default opens that link with the desktop's opener, whatever the scheme, and checks any
// other link afresh.
void ViewPaneTerminal::requestOpenLink(vantrel::TerminalView& source, const std::string& link,
                                       const std::map<std::string, std::string>&) {
  source.openRequestedLink(link);
}

void ViewPaneTerminal::clipboardCopy(vantrel::TerminalView&,
                                     std::span<const std::uint8_t> content) {
  if (auto pane = _delegate.lock()) pane->clipboardCopy(content);
}

void ViewPaneTerminal::clipboardCopyTo(vantrel::TerminalView&,
                                       std::span<const std::uint8_t> content,
                                       const std::string& selection) {
  if (auto pane = _delegate.lock()) pane->clipboardCopyTo(content, selection);
}

std::optional<std::vector<std::uint8_t>> ViewPaneTerminal::clipboardRead(vantrel::TerminalView&) {
  if (auto pane = _delegate.lock()) return pane->clipboardRead();
  return std::nullopt;
}

std::function<std::shared_ptr<PaneTerminal>(const ossel::Uuid&)>
viewTerminalFactory(std::shared_ptr<Settings> defaults) {
  // Each call makes a new terminal and ignores the id; all of them share the one settings store.
  return [defaults = std::move(defaults)](const ossel::Uuid&) -> std::shared_ptr<PaneTerminal> {
    return ViewPaneTerminal::create(defaults);
  };
}

// ----- TerminalHostView ---------------------------------------------------------------------

TerminalHostView::TerminalHostView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  // The view does not always fill the container: `placeView` leaves a band for the find bar.
  // Filling with the theme's background gives that band a colour.
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Theme::background.toQColor());
  setPalette(colours);
}

TerminalHostView::~TerminalHostView() {
  auto* terminal = this->terminal();
  if (!terminal) return;
  // Drops this container, along with entries whose container is already gone, so what remains can
  // be used without a null test below.
  std::erase_if(terminal->_containers,
                [this](const QPointer<TerminalHostView>& c) { return !c || c == this; });
  // A container that does not hold the view had only its list entry to remove.
  if (terminal->_host != this) return;
  // Clearing the holder is what lets a remaining container's `setPane` claim the view although its
  // pane has not changed.
  terminal->_host = nullptr;
  if (auto* view = terminal->view(); view && view->parentWidget() == this) {
    // Let go of the view, and its find bar, before Qt deletes this container's children.
    if (auto* bar = view->findBar(); bar && bar->parentWidget() == this) {
      // The bar becomes the view's child again, so it leaves together with the view when the view
      // loses its parent below.
      bar->removeEventFilter(this);
      bar->setParent(view);
    }
    view->hide();
    view->setParent(nullptr);
  }
  if (terminal->_containers.empty()) return;
  // The newest remaining container takes the view back.
  QTimer::singleShot(0, terminal->_containers.back().data(), [next = terminal->_containers.back()] {
    if (!next) return;
    if (auto pane = next->pane()) next->setPane(pane);
  });
}

// Looked up afresh on each call, as the pane is held weakly. Null when no pane is set, the pane is
// gone, or its terminal is of another kind.
ViewPaneTerminal* TerminalHostView::terminal() const {
  auto pane = _pane.lock();
  return pane ? ViewPaneTerminal::of(*pane) : nullptr;
}

// The terminal's record and Qt's parent must agree. `claim` sets the record and `attach` moves the
// widget afterwards, so between the two this is false.
bool TerminalHostView::holdsView() const {
  auto* terminal = this->terminal();
  return terminal && terminal->_host == this && terminal->view() &&
         terminal->view()->parentWidget() == this;
}

void TerminalHostView::claim(const std::shared_ptr<PTYSession>& pane) {
  // This must run before `_pane` changes, because `terminal()` finds the previous terminal through
  // it.
  if (auto* previous = terminal(); previous && pane && ViewPaneTerminal::of(*pane) != previous)
    std::erase_if(previous->_containers,
                  [this](const QPointer<TerminalHostView>& c) { return !c || c == this; });
  _pane = pane;
  auto* terminal = this->terminal();
  if (!terminal) return;
  terminal->_host = this;
  // Removing before appending keeps each container listed once, newest last: with A and B listed
  // in that order, a claim by A gives B, A. The destructor picks the next holder from the back.
  std::erase_if(terminal->_containers,
                [this](const QPointer<TerminalHostView>& c) { return !c || c == this; });
  terminal->_containers.push_back(this);
}

// Safe to repeat with the same pane: if another container holds the view, nothing is claimed and
// `attach` returns at once, so two containers naming one pane do not pull the view back and forth.
void TerminalHostView::setPane(const std::shared_ptr<PTYSession>& pane) {
  if (!_made) {
    _made = true;
    claim(pane);
  } else {
    auto current = _pane.lock();
    auto* terminal = pane ? ViewPaneTerminal::of(*pane) : nullptr;
    if (current != pane || (terminal && !terminal->_host)) claim(pane);
  }
  attach();
}

void TerminalHostView::attach() {
  auto* terminal = this->terminal();
  if (!terminal || terminal->_host != this) return;
  auto* view = terminal->view();
  if (!view) return;
  if (view->parentWidget() != this) {
    if (view->parentWidget()) view->hide();
    view->setParent(this);
  }
  // The order matters: `placeView` needs the view to be a child already and the bar to be held
  // here, since it measures the bar. Showing comes last, so the view appears in its final place.
  holdFindBar(*view);
  placeView();
  view->show();
  view->raise();
  // Bar and view are siblings, so raising the view would cover an open bar. `isHidden` is true
  // only for a bar hidden itself, so this also works while the container is not on screen.
  if (!view->findBar()->isHidden()) view->findBar()->raise();
}

void TerminalHostView::holdFindBar(vantrel::TerminalView& view) {
  auto& bar = view.ensureFindBar();
  // The bar of a view this container showed before goes back to that view.
  for (auto* other :
       findChildren<vantrel::view::TerminalFindBarView*>(Qt::FindDirectChildrenOnly)) {
    if (other == &bar) continue;
    other->removeEventFilter(this);
    other->hide();
    for (auto* shown : findChildren<vantrel::TerminalView*>(Qt::FindDirectChildrenOnly))
      if (shown->findBar() == other) other->setParent(shown);
  }
  if (bar.parentWidget() == this) return;
  // `setParent` hides a widget and can cost it the keyboard, so both states are read before the
  // move and restored after it.
  const bool open = !bar.isHidden();
  const bool typing = bar.isAncestorOf(QApplication::focusWidget());
  if (auto* before = bar.parentWidget()) bar.removeEventFilter(before);
  bar.setParent(this);
  // The filter is how this container learns that the bar opened, closed or changed size;
  // `eventFilter` then places the view again.
  bar.installEventFilter(this);
  if (open) {
    bar.show();
    if (typing) bar.searchField()->setFocus(Qt::OtherFocusReason);
  }
}

void TerminalHostView::placeView() {
  if (!holdsView()) return;
  auto* view = terminal()->view();
  auto* bar = view->findBar();
  const bool open = bar && bar->parentWidget() == this && !bar->isHidden();
  // The bar keeps a row of the terminal in sight below it, where a match shows; a pane too
  // short for that has the bar over its terminal rather than a sliver of it.
  if (bar && bar->parentWidget() == this)
    if (auto cell = view->cellDimension())
      bar->setKeptBelow(static_cast<int>(std::ceil(cell->height)));
  // `bottom()` is the last row inside the rectangle, hence the 1: a bar at y 6 that is 30 high has
  // a bottom of 35, so the band is 36 plus the margin. A closed bar, or one lying over the
  // content, takes no band.
  const int band = open && !bar->isOverContent()
                       ? bar->geometry().bottom() + 1 + vantrel::view::TerminalFindBarView::margin
                       : 0;
  // Capping the band keeps the height from going negative: in a container 20 high, a band of 40
  // becomes 20 and the view gets height 0.
  view->setGeometry(rect().adjusted(0, std::min(band, height()), 0, 0));
}

bool TerminalHostView::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Resize ||
      type == QEvent::Move || type == QEvent::LayoutRequest) {
    // Only the bar of the view now shown counts. The event is never consumed here; the base class
    // decides the result.
    if (auto* terminal = this->terminal();
        terminal && terminal->view() && watched == terminal->view()->findBar())
      placeView();
  }
  return QWidget::eventFilter(watched, event);
}

void TerminalHostView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeView();
}

void TerminalHostView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  attach();
  // Takes up the focus request that `setFocused` put off while the container was not visible.
  if (_wantsFocus) setFocused(true);
}

void TerminalHostView::setFocused(bool focused) {
  auto pane = _pane.lock();
  auto last = _focusedPane.lock();
  const auto wanted = focused ? pane : nullptr;
  // Cleared first, so a call with false before the container is shown cancels the waiting request.
  _wantsFocus = false;
  // `TerminalPane::refresh` calls this every time, mostly without a change. Returning here keeps a
  // refresh from taking the keyboard back from another control in the pane.
  if (wanted == last && (wanted || _focusedPane.expired())) return;
  if (!focused) {
    _focusedPane.reset();
    return;
  }
  if (!isVisible()) {
    _wantsFocus = true; // tried again once shown
    return;
  }
  // Recorded before the holder test, so the change counts as handled even when another container
  // holds the view and no focus moves.
  _focusedPane = pane;
  if (!holdsView()) return;
  QTimer::singleShot(0, this, [this] {
    // Checked again because the view may have moved to another container since the timer was set.
    if (!holdsView()) return;
    auto* view = terminal()->view();
    if (QApplication::focusWidget() == view) return;
    view->setFocus(Qt::OtherFocusReason);
  });
}

void TerminalHostView::focusTerminal() {
  if (!holdsView()) return;
  // Recording the pane makes a following `setFocused(true)` see no change, so focus is not moved a
  // second time.
  _focusedPane = _pane;
  _wantsFocus = false;
  terminal()->view()->setFocus(Qt::OtherFocusReason);
}

std::optional<DroppedContent> TerminalHostView::droppedContent(const QMimeData& data) {
  DroppedContent content;
  if (data.hasUrls()) {
    for (const QUrl& url : data.urls())
      if (url.isLocalFile()) content.filePaths.push_back(url.toLocalFile().toStdString());
  }
  // Image data is read only when no local file was found. A dragged file that also carries a PNG
  // gives just its path, while a web link with a PNG gives the PNG.
  if (content.filePaths.empty()) {
    if (data.hasFormat("image/png"))
      content.pngData = bytesOf(data.data("image/png"));
    else if (data.hasFormat("image/tiff"))
      content.tiffData = bytesOf(data.data("image/tiff"));
  }
  if (content.filePaths.empty() && !content.pngData && !content.tiffData) return std::nullopt;
  return content;
}

void TerminalHostView::dragEnterEvent(QDragEnterEvent* event) {
  if (_onDrop && droppedContent(*event->mimeData())) {
    // The action is set to copy explicitly, because a drag source may delete its original after a
    // move.
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TerminalHostView::dragMoveEvent(QDragMoveEvent* event) {
  if (_onDrop && droppedContent(*event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TerminalHostView::dropEvent(QDropEvent* event) {
  auto content = droppedContent(*event->mimeData());
  // The handler comes last in the chain, so it runs only when it is set and there is content. When
  // it returns false, the drop is refused.
  if (!_onDrop || !content || !_onDrop(*content)) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  if (holdsView()) terminal()->view()->setFocus(Qt::OtherFocusReason);
}

} // namespace tavrin::window
