// DesktopServices: the desktop's default URL handler and clipboard, as a pane uses them. The
// application implements it over the desktop; without one a pane opens and copies nothing.
#pragma once

#include <string>

namespace tavrin {

class DesktopServices {
public:
  virtual ~DesktopServices() = default;

  // Opens an http or https URL with the user's default handler.
  virtual void openURL(const std::string& url) = 0;
  // Replaces the clipboard's content with the text when it is UTF-8; anything else is
  // refused. The desktop's implementation checks and converts it off the main thread, so the
  // clipboard changes a little later, and the newest copy wins.
  virtual void copyText(std::string text) = 0;
  // The same for the primary selection (nothing where there is none).
  virtual void copyPrimaryText(std::string text) { (void)text; }
};

} // namespace tavrin
