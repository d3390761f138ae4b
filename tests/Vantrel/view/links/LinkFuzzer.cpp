// libFuzzer target: arbitrary text as a link, through the decision, the display text and the
// file resolution (relative to a shell directory and to none). Nothing may crash or hang.
#include "Vantrel/view/links/UntrustedTerminalLink.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  (void)UntrustedTerminalLink(text).decision();
  (void)linkDisplayText(text);
  (void)looksLikeLinkURL(text);
  (void)resolveLinkFileURL(text, {});
  (void)resolveLinkFileURL(text, {ShellDirectory::Kind::local, QStringLiteral("/tmp")});
  (void)shellDirectoryForLinks(text.toStdString(), true);
  return 0;
}
