#pragma once

namespace Korvel::Infra {

// The C library's rand() cut to 15 bits (0..32767). Id schemes built from
// several draws assume this range; glibc's rand() is 31 bits wide.
int crtRand15();

} // namespace Korvel::Infra
