#pragma once

#include "korvel/infra/Print.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korvel::Testing {

// Collects every printed fragment through the print hook for the life of the
// object, at the given print level; restores standard output, the level and
// the line state afterwards.
class PrintCapture
{
public:
    explicit PrintCapture(int level = Infra::printLevelWarn) : m_savedLevel(Infra::getPrintLevel())
    {
        Infra::resetPrintLine();
        Infra::setPrintLevel(level);
        Infra::setPrintHook(Infra::PrintProc(&PrintCapture::collect, this));
    }
    ~PrintCapture()
    {
        Infra::setPrintHook(Infra::PrintProc());
        Infra::setPrintLevel(m_savedLevel);
        Infra::resetPrintLine();
    }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    std::vector<std::string> fragments() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fragments;
    }
    std::string text() const
    {
        std::string all;
        for (const std::string& fragment : fragments()) {
            all += fragment;
        }
        return all;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_fragments.clear();
    }

private:
    void collect(const char* text)
    {
        if (text == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_fragments.emplace_back(text);
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_fragments;
    int m_savedLevel;
};

// Polls a condition with a generous bound; true once it holds.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Korvel::Testing
