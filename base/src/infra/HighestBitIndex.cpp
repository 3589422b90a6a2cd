#include "korvel/infra/HighestBitIndex.h"

#include <initializer_list>

namespace Korvel::Infra {

int highestBitIndex(uint32_t value)
{
    int index = 0;
    for (int shift : {16, 8, 4, 2, 1}) {
        if (value >> shift) {
            value >>= shift;
            index += shift;
        }
    }
    return index;
}

} // namespace Korvel::Infra
