#pragma once

#include "korvel/nattraver/Log.h"
#include "korvel/testing/PrintCapture.h"

// Collects the library's log lines up to the given logging level while it
// lives; the print level is opened to debug so the logging level alone decides.
class LogLines : public Korvel::Testing::PrintCapture
{
public:
    explicit LogLines(int level = Korvel::NATTraver::logLevelWarn)
        : PrintCapture(Korvel::Infra::printLevelDebug), m_oldLogLevel(Korvel::NATTraver::getLogLevel())
    {
        Korvel::NATTraver::setLogLevel(level);
    }
    ~LogLines() { Korvel::NATTraver::setLogLevel(m_oldLogLevel); }

private:
    int m_oldLogLevel;
};
