// The process-wide empty parameter view.
#include "Vantrel/core/parser/CsiParameters.hpp"

namespace vantrel {

CsiParameters CsiParameters::emptyView() {
  static constexpr std::int64_t zero = 0;
  return CsiParameters(&zero, 0);
}

} // namespace vantrel
