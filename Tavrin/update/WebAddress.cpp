/*
 * Turns text into a WebAddress, or gives an empty optional when some part breaks a rule; nothing
 * is decoded or changed in case. Every character is checked first, then the text is cut from left
 * to right into scheme, authority, and a rest that holds path and query. The cuts are views into
 * the caller's text, and each part is copied only when it is stored in the result.
 */
#include "Tavrin/update/WebAddress.hpp"

#include <charconv>

namespace tavrin::update {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHostChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// Printable ASCII other than space and the characters that never appear unescaped.
bool isUrlChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
         c != '`' && c != '{' && c != '|' && c != '}';
}

} // namespace

std::optional<WebAddress> WebAddress::parse(std::string_view text) {
  for (char c : text)
    if (!isUrlChar(c)) return std::nullopt;
  auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 || !isAlpha(text[0]))
    return std::nullopt;
  WebAddress address;
  address.scheme = std::string(text.substr(0, schemeEnd));
  for (char c : address.scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view rest = text.substr(schemeEnd + 3);
  if (auto fragment = rest.find('#'); fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // substr throws when it starts at npos, so an address that ends with its authority needs its own
  // case.
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!isDigit(c) && !isAlpha(c) && c != ':' && c != '.') return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A bracketed host was checked above and holds colons, which isHostChar refuses.
  for (char c : host)
    if (host.front() != '[' && !isHostChar(c)) return std::nullopt;
  address.host = std::string(host);

  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" and "1:2" are caught by comparing end. A
    // colon with nothing after it never gets here and takes the scheme's default.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
  } else {
    address.port = address.scheme == "https" ? 443 : address.scheme == "http" ? 80 : 0;
  }

  auto queryStart = rest.find('?');
  address.path = std::string(rest.substr(0, queryStart));
  if (queryStart != std::string_view::npos)
    address.query = std::string(rest.substr(queryStart + 1));
  if (address.path.empty()) address.path = "/";
  return address;
}

} // namespace tavrin::update
