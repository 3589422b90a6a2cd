#pragma once

#include <cstdint>

#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

// The 32-bit id scheme of sessions and PTCP channels: six 15-bit draws folded
// into a generator word that carries part of the previous id into the next.
// Ids are not unique by construction; the owner checks its table and draws
// again. The word is guarded, so owners on several threads may draw at once.
class CTouIdGenerator
{
public:
    using Draw = int (*)();

    // logFormat: the line logged (trace level) with each id, "%u" for the id.
    explicit CTouIdGenerator(const char* logFormat);

    uint32_t next();

    // For tests: another draw source (null restores the C library's) and a
    // fresh generator word.
    void setDraw(Draw draw);
    void reset();

private:
    Korvel::Infra::CMutex m_lock;
    uint32_t m_word;
    Draw m_draw;
    const char* m_logFormat;
};

} // namespace Korvel::Tou
