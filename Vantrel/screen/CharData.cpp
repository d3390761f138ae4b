/*
 * Fills a decoded cell and reads it back as text. Both setters replace the code, cluster, width
 * and width code together, because getText prefers the cluster and looks at the code only when
 * there is none, so a leftover cluster would hide the new code. They leave the payload and the
 * attribute as they were.
 */
#include "Vantrel/screen/CharData.hpp"

namespace vantrel {

const CharData& CharData::null() {
  static const CharData value;
  return value;
}

void CharData::setValue(int32_t newCode, int size) {
  code = newCode;
  graphemeScalarValues.reset();
  width = static_cast<int8_t>(size);
  widthStateCode = widthStateCodeForSize(size);
}

void CharData::assignCharacter(std::string_view text, int size) {
  ScalarList scalars = scalarsFromUtf8(text);
  code = scalars.empty() ? 0 : static_cast<int32_t>(scalars.front());
  if (scalars.size() > 1) {
    graphemeScalarValues = std::move(scalars);
  } else {
    graphemeScalarValues.reset();
  }
  width = static_cast<int8_t>(size);
  widthStateCode = widthStateCodeForSize(size);
}

std::string CharData::getText() const {
  if (graphemeScalarValues) {
    for (uint32_t scalar : *graphemeScalarValues) {
      if (!isValidScalar(scalar)) return " ";
    }
    return utf8FromScalars(*graphemeScalarValues);
  }
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (code < 0 || !isValidScalar(static_cast<uint32_t>(code))) return " ";
  std::string out;
  appendUtf8(out, static_cast<uint32_t>(code));
  return out;
}

std::string CharData::getCharacter() const {
  std::string text = getText();
  return text.empty() ? " " : text;
}

std::string CharData::debugDescription() const {
  std::string out = "CharData: " + std::to_string(code) + " ";
  if (code >= 0 && isValidScalar(static_cast<uint32_t>(code))) {
    appendUtf8(out, static_cast<uint32_t>(code));
  } else {
    out += '?';
  }
  return out;
}

std::optional<std::any> CharData::getPayload() const {
  if (payload.code == 0) return std::nullopt;
  auto value = payload.target();
  // An atom that resolves to nothing, or to an empty value, reads the same as no payload.
  if (!value || !value->has_value()) return std::nullopt;
  return value;
}

} // namespace vantrel
