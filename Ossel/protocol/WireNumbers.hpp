// Reading a floating-point field that must be finite: the JSON reader turns a literal too large
// for a double (1e400) into an infinity, which no field of the protocol can hold and which the
// writer could not write back.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <cmath>
#include <string_view>

namespace ossel {

inline double requiredFinite(WireReader& r, std::string_view key) {
    double d = r.required<double>(key);
    if (!std::isfinite(d)) {
        r.fail(WireErrorCode::outOfRange);
        return 0;
    }
    return d;
}

}  // namespace ossel
