// A terminal view bound to its own child process on a pseudo-terminal: the child's output is
// fed to the view from the pipeline's delivery thread, typed bytes and replies go to the child,
// the child's window size follows the view, and the child's end is reported on the main
// thread. For embedders and tools; the application builds its panes from the parts itself.
#pragma once

#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/view/TerminalView.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

class LocalProcessTerminalView;

// What an embedder hears; every call arrives on the main thread.
class LocalProcessTerminalViewDelegate {
public:
  virtual ~LocalProcessTerminalViewDelegate() = default;
  virtual void sizeChanged(LocalProcessTerminalView& source, std::int64_t cols,
                           std::int64_t rows) = 0;
  virtual void setTerminalTitle(LocalProcessTerminalView& source, const std::string& title) = 0;
  virtual void hostCurrentDirectoryUpdate(LocalProcessTerminalView& source,
                                          const std::optional<std::string>& directory) = 0;
  virtual void processTerminated(LocalProcessTerminalView& source,
                                 std::optional<std::int32_t> exitCode) = 0;
  virtual void processFailedToStart(LocalProcessTerminalView& source,
                                    const LocalProcessError& error) {
    (void)source, (void)error;
  }
  virtual void programStatusChanged(LocalProcessTerminalView& source,
                                    const std::vector<TerminalProgramStatus>& records) {
    (void)source, (void)records;
  }
};

namespace view {
class LocalProcessAdapter;
class LocalProcessViewHost;
} // namespace view

class LocalProcessTerminalView : public TerminalView {
  Q_OBJECT
public:
  explicit LocalProcessTerminalView(QWidget* parent = nullptr,
                                    std::optional<QFont> font = std::nullopt,
                                    TerminalOptions options = {});
  ~LocalProcessTerminalView() override;

  const std::shared_ptr<LocalProcess>& process() const { return _process; }
  LocalProcessTerminalViewDelegate* processDelegate() const { return _processDelegate; }
  // Not owned; it must outlive the view or be cleared first.
  void setProcessDelegate(LocalProcessTerminalViewDelegate* delegate) {
    _processDelegate = delegate;
  }

  void startProcess(const std::string& executable, const std::vector<std::string>& args = {},
                    const std::optional<std::vector<std::string>>& environment = std::nullopt,
                    const std::optional<std::string>& execName = std::nullopt,
                    const std::optional<std::string>& currentDirectory = std::nullopt);
  void terminate();
  // Tells the child the view's grid when it differs from what the child was last told.
  void syncProcessWindowSizeIfNeeded();
  winsize getWindowSize();

protected:
  void showEvent(QShowEvent* event) override;

private:
  friend class view::LocalProcessAdapter;
  friend class view::LocalProcessViewHost;

  std::shared_ptr<view::LocalProcessViewHost> _host;
  std::shared_ptr<view::LocalProcessAdapter> _adapter;
  std::shared_ptr<LocalProcess> _process;
  LocalProcessTerminalViewDelegate* _processDelegate = nullptr;
};

} // namespace vantrel
