// PairingRules: what the pairing sheet decides without widgets: whether a typed relay address
// names this computer, whether a code may be asked for, the expiry line, the device rows with
// their online dots, the QR code's modules, and one-line texts from outside.
#pragma once

#include "Ossel/transport/RelayAPI.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets {

// True when the text parses as a URL with a host that is "localhost" (any case), "127.0.0.1"
// or "::1" (brackets allowed). A bare host name without a scheme has no host: false.
bool isLocalhostRelay(std::string_view field);

// A code can be asked for while no request runs and the field holds more than spaces and tabs.
bool canRequestCode(std::string_view field, bool isWorking);

// "Single use · expires " and the relay's text cut to 16 characters, each "T" a space, shown
// as sent (no parsing, no time-zone change); in one line.
std::string expiryLine(std::string_view expiresAt);

// Line breaks and tabs become spaces, other control characters go: a text from the relay or
// the network shown on one line.
std::string oneLine(std::string_view text);

struct PairingDeviceRow {
  std::string deviceId;
  std::string name; // safe to show; the id when the relay's name has nothing left
  bool online = false;
  bool operator==(const PairingDeviceRow&) const = default;
};

// One row per device in the relay's order. Online only when the relay's presence lists the
// id: the device record's own flag may be stale.
std::vector<PairingDeviceRow> pairingDeviceRows(const std::vector<ossel::RelayDevice>& devices,
                                                const std::set<std::string>& online);

// A QR code's modules, row by row, true for dark; no quiet zone.
struct QRModules {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const {
    return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
  }
};

// The text's UTF-8 bytes in byte mode at error correction M; none when they do not fit.
std::optional<QRModules> qrModules(std::string_view text);

} // namespace tavrin::sheets
