#pragma once

#include <cstdint>

namespace Korvel::Infra {

// The index of the highest set bit of value (its base-2 logarithm rounded
// down); 0 for 0 and for 1.
int highestBitIndex(uint32_t value);

} // namespace Korvel::Infra
