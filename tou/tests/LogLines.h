#pragma once

#include <string>

#include "korvel/infra/Print.h"
#include "korvel/nattraver/Log.h"

// Collects the library's log lines up to the given level while it lives.
class LogLines
{
public:
    explicit LogLines(int level = Korvel::NATTraver::logLevelWarn)
        : m_oldLogLevel(Korvel::NATTraver::getLogLevel()), m_oldPrintLevel(Korvel::Infra::getPrintLevel())
    {
        text().clear();
        Korvel::NATTraver::setLogLevel(level);
        Korvel::Infra::setPrintLevel(Korvel::Infra::printLevelDebug);
        Korvel::Infra::setPrintHook(Korvel::Infra::PrintProc(&LogLines::hook));
    }
    ~LogLines()
    {
        Korvel::Infra::setPrintHook(Korvel::Infra::PrintProc());
        Korvel::Infra::setPrintLevel(m_oldPrintLevel);
        Korvel::NATTraver::setLogLevel(m_oldLogLevel);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    static std::string& text()
    {
        static std::string lines;
        return lines;
    }

private:
    static void hook(const char* fragment)
    {
        if (fragment != nullptr) {
            text() += fragment;
        }
    }
    int m_oldLogLevel;
    int m_oldPrintLevel;
};
