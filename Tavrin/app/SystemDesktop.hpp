// SystemDesktop: the desktop services a running application gives its panes: the session's
// CLIPBOARD for a program's copies and the desktop's URL handler for links the pane let
// through. Main thread.
#pragma once

#include "Tavrin/sessions/DesktopServices.hpp"

namespace tavrin::app {

class SystemDesktop final : public DesktopServices {
public:
  void openURL(const std::string& url) override;
  void copyText(const std::string& text) override;
  void copyPrimaryText(const std::string& text) override;
};

} // namespace tavrin::app
