#include "korvel/infra/Error.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/ThreadSlot.h"

#include <cstdint>
#include <deque>
#include <map>

namespace Korvel::Infra {

namespace {

CThreadSlot& lastErrorSlot()
{
    // Never destroyed: threads that outlive static destruction may still set errors.
    static CThreadSlot* const slot = new CThreadSlot;
    return *slot;
}

// Code -> text. A replaced text is kept, not freed, so that a pointer handed
// out by findErrorMessage stays valid while another thread re-registers.
class CErrorMessageManager
{
public:
    static CErrorMessageManager& instance()
    {
        static CErrorMessageManager* const manager = new CErrorMessageManager;
        return *manager;
    }

    void registerText(int code, const char* text)
    {
        CMutexGuard guard(m_mutex);
        m_texts.emplace_back(text != nullptr ? text : "");
        m_table[code] = m_texts.back().c_str();
    }

    const char* find(int code)
    {
        CMutexGuard guard(m_mutex);
        auto it = m_table.find(code);
        return it != m_table.end() ? it->second : "";
    }

private:
    CMutex m_mutex;
    std::map<int, const char*> m_table;
    std::deque<std::string> m_texts;
};

} // namespace

bool setLastError(unsigned code)
{
    return lastErrorSlot().set(reinterpret_cast<const void*>(static_cast<uintptr_t>(code)));
}

unsigned getLastError()
{
    void* value = nullptr;
    if (!lastErrorSlot().get(&value)) {
        return 0;
    }
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(value));
}

bool registerErrorMessage(int code, const char* text)
{
    CErrorMessageManager::instance().registerText(code, text);
    return true;
}

bool registerErrorMessage(int code, const std::string& text)
{
    return registerErrorMessage(code, text.c_str());
}

const char* findErrorMessage(int code)
{
    return CErrorMessageManager::instance().find(code);
}

std::string findErrorMessageString(int code)
{
    return findErrorMessage(code);
}

} // namespace Korvel::Infra
