// SystemDesktop: the desktop services a running application gives its panes: the session's
// CLIPBOARD and PRIMARY for a program's copies and the desktop's URL handler for links the pane
// let through. Main thread.
#pragma once

#include "Tavrin/sessions/DesktopServices.hpp"

#include <QClipboard>
#include <array>
#include <cstdint>
#include <memory>

namespace tavrin::app {

class SystemDesktop final : public DesktopServices {
public:
  void openURL(const std::string& url) override;
  void copyText(std::string text) override;
  void copyPrimaryText(std::string text) override;

private:
  void copyLater(std::string text, QClipboard::Mode mode);

  // Per clipboard and primary selection: how many copies were asked for, and the number of the
  // one on it. A copy that finishes its conversion after a later one is dropped.
  struct Copies {
    std::array<std::uint64_t, 2> asked{};
    std::array<std::uint64_t, 2> shown{};
  };
  std::shared_ptr<Copies> _copies = std::make_shared<Copies>();
};

} // namespace tavrin::app
