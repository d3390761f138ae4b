#include "Ossel/transport/Url.hpp"

#include <algorithm>
#include <cctype>

namespace ossel {

namespace {

bool isUriCharacter(char c) {
  // The cast is needed because std::isalnum is undefined for a negative char, which a byte above
  // 0x7F can be.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
  return allowed.find(c) != std::string_view::npos;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool validEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isUriCharacter) || !validEscapes(text))
    return std::nullopt;
  Url url;
  url._text = std::string(text);
  std::string_view rest = text;
  // scheme ":" when a colon comes before any of "/?#".
  auto colon = rest.find(':');
  auto delimiter = rest.find_first_of("/?#");
  // In a/b:c the slash comes first, so there is no scheme, while h:80 reads as scheme h with path
  // 80.
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    std::string_view scheme = rest.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    url._scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // substr(npos) would throw, so an authority that runs to the end of the text is handled apart.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      // [::1]:443 is cut at the bracket into host [::1] and port 443; the search for the last
      // colon below would misread a literal without a port.
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
        hasPort = true;
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      hasPort = true;
    }
    if (hasPort) {
      if (!std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
      // A bare trailing colon, as in //h:, passes the digit test because all_of holds for an empty
      // range, and leaves the port absent.
      if (!port.empty()) url._port = std::string(port);
    }
    if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('['))
      return std::nullopt;
    url._host = std::string(host);
  }
  url._path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return url;
}

} // namespace ossel
