// PairingRules: the pairing sheet's decisions, and the QR code through libqrencode.
#include "Tavrin/sheets/PairingRules.hpp"

#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/Url.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <qrencode.h>

namespace tavrin::sheets {

// Parses the field with ossel::Url first, so text that gives no URL or no host is never matched by
// its spelling; what remains is an exact comparison of the whole host. "localhost.example" is
// therefore not a match, while "LOCALHOST" is, once lowered.
bool isLocalhostRelay(std::string_view field) {
  const auto url = ossel::Url::parse(field);
  if (!url || !url->host()) return false;
  std::string host = *url->host();
  // Takes the brackets off an IPv6 literal: "[::1]" has five characters, so substr(1, 3) leaves
  // "::1", the form compared below. The size test comes first because front() and back() need a
  // non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool canRequestCode(std::string_view field, bool isWorking) {
  return !isWorking && field.find_first_not_of(" \t") != std::string_view::npos;
}

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would fail
    // the 0x20 test; as unsigned values they are 0x80 or more and stay. "A\r\nB" gives two spaces,
    // one for each break.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t')
      out += ' ';
    else if (byte >= 0x20 && byte != 0x7f)
      out += c;
  }
  return out;
}

std::string expiryLine(std::string_view expiresAt) {
  // Sixteen characters, not bytes: a stray multi-byte character is never cut in half.
  std::size_t end = 0;
  // "2030-01-02T03:04:05Z" is cut after "2030-01-02T03:04", which is sixteen characters, and then
  // reads "2030-01-02 03:04". Shorter text is kept whole, and empty text leaves end at 0.
  for (int characters = 0; end < expiresAt.size() && characters < 16; ++characters) {
    ++end;
    while (end < expiresAt.size() && (static_cast<unsigned char>(expiresAt[end]) & 0xC0) == 0x80)
      ++end;
  }
  std::string stamp(expiresAt.substr(0, end));
  std::replace(stamp.begin(), stamp.end(), 'T', ' ');
  return "Single use \u00b7 expires " + oneLine(stamp);
}

std::vector<PairingDeviceRow> pairingDeviceRows(const std::vector<ossel::RelayDevice>& devices,
                                                const std::set<std::string>& online) {
  std::vector<PairingDeviceRow> rows;
  rows.reserve(devices.size());
  for (const auto& device : devices) {
    auto name = ossel::PairingFingerprint::displayName(device.deviceName);
    if (!name || name->empty()) name = ossel::PairingFingerprint::displayName(device.deviceId);
    rows.push_back(
        {device.deviceId, name.value_or(std::string()), online.count(device.deviceId) > 0});
  }
  return rows;
}

std::optional<QRModules> qrModules(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // Version 0 lets libqrencode pick the smallest symbol that holds the data. It returns null on
  // failure, and the deleter frees the code on every way out of the function.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QRModules modules;
  modules.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  modules.dark.resize(count);
  // Bit 0 of each byte is the module's colour; the other bits say what the module is for.
  for (std::size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1) != 0;
  return modules;
}

} // namespace tavrin::sheets
