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
  // Replaces the clipboard's content with plain text.
  virtual void copyText(const std::string& text) = 0;
  // Replaces the primary selection's content with plain text (nothing where there is none).
  virtual void copyPrimaryText(const std::string& text) { (void)text; }
};

} // namespace tavrin
