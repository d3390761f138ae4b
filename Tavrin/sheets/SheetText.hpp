#pragma once

#include <QString>
#include <string_view>

namespace tavrin::sheets {

// Model texts are UTF-8.
inline QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace tavrin::sheets
