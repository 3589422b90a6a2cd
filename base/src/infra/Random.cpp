#include "korvel/infra/Random.h"

#include <cstdlib>

namespace Korvel::Infra {

int crtRand15()
{
    return std::rand() & 0x7FFF;
}

} // namespace Korvel::Infra
