// The account record's file format and the reading of an account's login e-mail.
#include "Tavrin/agent/ClaudeAccount.hpp"

#include "Tavrin/agent/AtomicFile.hpp"

#include <nlohmann/json.hpp>

namespace tavrin {

// Converts between account records and their JSON text, and looks up the login e-mail in an
// agent's own file. Parsing runs with exceptions off, so bad JSON shows up as a discarded value
// that has to be tested before any other use. The e-mail lookup answers every failure with none,
// while decodeAccounts says what was wrong and where.
std::optional<std::string> ClaudeAccount::readEmail(const std::filesystem::path& claudeJson) {
  auto read = readWholeFile(claudeJson);
  if (!read.bytes) return std::nullopt;
  auto json = nlohmann::json::parse(*read.bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto account = json.find("oauthAccount");
  if (account == json.end() || !account->is_object()) return std::nullopt;
  auto email = account->find("emailAddress");
  if (email == account->end() || !email->is_string()) return std::nullopt;
  auto text = email->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string encodeAccounts(const std::vector<ClaudeAccount>& accounts) {
  // The ordered type keeps the keys as written below; the plain one would sort them by name.
  auto array = nlohmann::ordered_json::array();
  for (const auto& account : accounts) {
    array.push_back(
        {{"id", account.id.toString()}, {"name", account.name}, {"configDir", account.configDir}});
  }
  // Names and paths from the file system may hold invalid UTF-8: replaced, never a throw.
  auto text = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The file keeps the escaped slash of the format's other writers; "/" only occurs in strings.
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    // A folder "/a/b" is written as "\/a\/b", which a JSON parser reads back as "/a/b".
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

AccountsDecoding decodeAccounts(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return {{}, "the file is not valid JSON"};
  if (!parsed.is_array()) return {{}, "the file does not hold a list of accounts"};
  std::vector<ClaudeAccount> accounts;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& element = parsed[i];
    // Drops the accounts read so far, so a caller gets the full list or none of it. The index
    // counts from 0: a fault in the second element reads "account 1: ...".
    auto bad = [&](std::string_view what) {
      return AccountsDecoding{{}, "account " + std::to_string(i) + ": " + std::string(what)};
    };
    if (!element.is_object()) return bad("not an object");
    for (const char* key : {"id", "name", "configDir"}) {
      auto it = element.find(key);
      if (it == element.end() || !it->is_string())
        return bad(std::string("missing or invalid \"") + key + "\"");
    }
    // The loop above has proved that all three keys exist and hold strings, which the lookups here
    // rely on.
    auto id = ossel::Uuid::parse(element["id"].get<std::string>());
    if (!id) return bad("\"id\" is not a UUID");
    accounts.push_back(ClaudeAccount{*id, element["name"].get<std::string>(),
                                     element["configDir"].get<std::string>()});
  }
  return {std::move(accounts), std::nullopt};
}

} // namespace tavrin

std::size_t
std::hash<tavrin::ClaudeAccount>::operator()(const tavrin::ClaudeAccount& a) const noexcept {
  // Covers the same three fields as operator==, so equal accounts hash alike; a field added to the
  // struct may be left out here, but one removed from the comparison may not stay. Each step mixes
  // in the hash so far, which makes the order of the fields count.
  std::size_t h = std::hash<ossel::Uuid>{}(a.id);
  h ^= std::hash<std::string>{}(a.name) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(a.configDir) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}
