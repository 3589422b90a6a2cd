#include "korvel/tou/channel/TouIdGenerator.h"

#include "korvel/infra/Random.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

CTouIdGenerator::CTouIdGenerator(const char* logFormat)
    : m_word(0), m_draw(&Korvel::Infra::crtRand15), m_logFormat(logFormat)
{
}

uint32_t CTouIdGenerator::next()
{
    uint32_t id;
    {
        Korvel::Infra::CMutexGuard guard(m_lock);
        const uint32_t r1 = uint32_t(m_draw()), r2 = uint32_t(m_draw());
        const uint32_t r3 = uint32_t(m_draw()), r4 = uint32_t(m_draw());
        const uint32_t r5 = uint32_t(m_draw()), r6 = uint32_t(m_draw());
        uint32_t g = ((r1 ^ r2) | m_word) << 16;
        g = (((r3 ^ r4) | g) & 0xFFFFFF00u) << 8;
        id = ((r5 ^ r6) | g) + 1;
        m_word = id;
    }
    KORVEL_NAT_LOG(Korvel::NATTraver::logLevelTrace, m_logFormat, id);
    return id;
}

void CTouIdGenerator::setDraw(Draw draw)
{
    Korvel::Infra::CMutexGuard guard(m_lock);
    m_draw = draw ? draw : &Korvel::Infra::crtRand15;
}

void CTouIdGenerator::reset()
{
    Korvel::Infra::CMutexGuard guard(m_lock);
    m_word = 0;
}

} // namespace Korvel::Tou
