// ViewPaneTerminal: a pane's terminal shown in a live terminal view. The pane process owns it
// (and so the view) for its whole life; the view has no parent while no container shows it and
// keeps taking output. TerminalHostView: the container a pane places in its layout. At most one
// container holds a pane's view: the newest one claims it; when the holder goes, the view is
// hidden and let go before Qt deletes children, and the newest remaining container takes it
// back on the next turn of the event loop.
#pragma once

#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/sessions/DroppedContent.hpp"
#include "Tavrin/sessions/PTYSession.hpp"
#include "Tavrin/sessions/PaneTerminal.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QMimeData;

namespace tavrin::window {

class TerminalHostView;

class ViewPaneTerminal final : public PaneTerminal,
                               public vantrel::TerminalViewDelegate,
                               public std::enable_shared_from_this<ViewPaneTerminal> {
  struct Token {};

public:
  // With `defaults`, the view takes the preferences' appearance and follows their changes.
  static std::shared_ptr<ViewPaneTerminal> create(std::shared_ptr<Settings> defaults = nullptr);
  // The terminal of a pane process when it is a view terminal, else null.
  static ViewPaneTerminal* of(const PTYSession& pane);

  explicit ViewPaneTerminal(Token);
  ~ViewPaneTerminal() override;
  ViewPaneTerminal(const ViewPaneTerminal&) = delete;
  ViewPaneTerminal& operator=(const ViewPaneTerminal&) = delete;

  vantrel::TerminalView* view() const { return _view; }
  // The container that holds the view now; written only by containers.
  TerminalHostView* host() const { return _host; }

  // PaneTerminal.
  void setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) override;
  void feed(std::span<const std::uint8_t> bytes) override;
  // Through the view's own thread-safe feed, held apart from the view itself.
  AnyThreadFeed anyThreadFeed() const override;
  // Input from elsewhere also brings the view's caret back into view; keys typed in the view
  // did so already.
  void recordUserInput(std::span<const std::uint8_t> bytes, InputSource source) override;
  PaneDimensions dimensions() const override;
  bool bracketedPasteMode() const override;
  std::unique_ptr<vantrel::TerminalOscObservation>
  observeOscEvents(std::function<void(const vantrel::TerminalOscEvent&)> handler,
                   vantrel::TerminalOscFilter filter = {}) override;
  bool oscEventsDelivered() const override;

  // TerminalViewDelegate.
  void sizeChanged(vantrel::TerminalView&, std::int64_t cols, std::int64_t rows) override;
  void setTerminalTitle(vantrel::TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(vantrel::TerminalView&,
                                  const std::optional<std::string>&) override {}
  void send(vantrel::TerminalView&, std::span<const std::uint8_t> data) override;
  void sendReply(vantrel::TerminalView&, std::span<const std::uint8_t> data) override;
  void scrolled(vantrel::TerminalView&, double) override {}
  void requestOpenLink(vantrel::TerminalView&, const std::string& link,
                       const std::map<std::string, std::string>&) override;
  void clipboardCopy(vantrel::TerminalView&, std::span<const std::uint8_t> content) override;
  void clipboardCopyTo(vantrel::TerminalView&, std::span<const std::uint8_t> content,
                       const std::string& selection) override;
  std::optional<std::vector<std::uint8_t>> clipboardRead(vantrel::TerminalView&) override;
  void rangeChanged(vantrel::TerminalView&, std::int64_t, std::int64_t) override {}

  // The font size and colours of these preferences, on the view.
  void applyTerminalAppearance(const Preferences& preferences);

private:
  // The store whose preference changes the view follows, kept while it does.
  std::shared_ptr<Settings> _defaults;
  ScopedConnection _preferenceChanges;
  friend class TerminalHostView;
  QPointer<vantrel::TerminalView> _view;
  std::shared_ptr<vantrel::ViewTerminal> _terminal; // the view's, for the view's whole life
  QPointer<TerminalHostView> _host;
  std::vector<QPointer<TerminalHostView>> _containers; // newest last
  std::weak_ptr<PaneTerminalDelegate> _delegate;
};

// Pane terminals for the session manager: each a live view with the preferences' appearance.
std::function<std::shared_ptr<PaneTerminal>(const ossel::Uuid&)>
viewTerminalFactory(std::shared_ptr<Settings> defaults);

class TerminalHostView final : public QWidget {
public:
  using DropHandler = std::function<bool(const DroppedContent&)>;

  explicit TerminalHostView(QWidget* parent = nullptr);
  ~TerminalHostView() override;

  // Shows the pane: a container made for it, or one now naming another pane, claims the view;
  // one that already names it claims it only when nobody holds it.
  void setPane(const std::shared_ptr<PTYSession>& pane);
  std::shared_ptr<PTYSession> pane() const { return _pane.lock(); }
  // Whether this container holds its pane's view.
  bool holdsView() const;
  void setDropHandler(DropHandler handler) { _onDrop = std::move(handler); }

  // The pane became (or stopped being) the focused one. Focus moves once per change, on the
  // next turn of the event loop, and only while the container is shown.
  void setFocused(bool focused);
  // Gives the pane's terminal view the keyboard now, even when the pane already counts as
  // focused (a control elsewhere in the pane took the keyboard meanwhile).
  void focusTerminal();

  // What a drop carries: local files' paths, else PNG, else TIFF data. Other URLs are refused.
  static std::optional<DroppedContent> droppedContent(const QMimeData& data);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  void claim(const std::shared_ptr<PTYSession>& pane);
  void attach();
  // The view's find bar is held here, above the view, which gives up the bar's band while it
  // shows: the bar never covers the terminal's first row or the match it selected.
  void holdFindBar(vantrel::TerminalView& view);
  void placeView();
  ViewPaneTerminal* terminal() const;

  std::weak_ptr<PTYSession> _pane;
  DropHandler _onDrop;
  // The pane last handed keyboard focus by this container.
  std::weak_ptr<PTYSession> _focusedPane;
  bool _wantsFocus = false;
  bool _made = false;
};

} // namespace tavrin::window
