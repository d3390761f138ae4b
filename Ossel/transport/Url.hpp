// Url: an address split into its parts by the generic syntax of RFC 3986, keeping the text and the
// host exactly as written (no case folding, no normalisation). Relay addresses are read with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ossel {

class Url {
public:
  // Absent for text that is no URI reference: empty, characters outside the URI set, a bad
  // percent escape, a malformed scheme or a port that is not a number.
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const { return _text; }
  const std::optional<std::string>& scheme() const { return _scheme; }
  // Present when the URL has an authority ("//…"); may be empty. IPv6 literals keep brackets.
  const std::optional<std::string>& host() const { return _host; }
  const std::optional<std::string>& port() const { return _port; }
  const std::string& path() const { return _path; }

  bool operator==(const Url& other) const { return _text == other._text; }

private:
  std::string _text;
  std::optional<std::string> _scheme;
  std::optional<std::string> _host;
  std::optional<std::string> _port;
  std::string _path;
};

} // namespace ossel
