// A web address split into the parts the updater checks and connects to. Only the plain form
// scheme://host[:port][/path][?query][#fragment] is read; user names and anything with spaces
// or control characters are not addresses here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::update {

struct WebAddress {
  std::string scheme;     // as written
  std::string host;       // as written; IPv6 keeps its brackets
  std::uint16_t port = 0; // the written port, else 443 for https and 80 for http
  std::string path;       // "/" when none was written
  std::string query;      // without the "?"

  static std::optional<WebAddress> parse(std::string_view text);

  // What the request line asks for: the path and the query.
  std::string target() const { return query.empty() ? path : path + "?" + query; }

  bool operator==(const WebAddress&) const = default;
};

} // namespace tavrin::update
