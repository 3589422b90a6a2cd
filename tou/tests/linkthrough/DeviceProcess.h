#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace LinkTest {

// The device program in a process of its own (one device per process: the
// device's shared threads block for seconds at a time).
class DeviceProcess : public Korvel::Testing::ChildProcess
{
public:
    explicit DeviceProcess(const std::vector<std::string>& arguments)
        : ChildProcess(KORVEL_DEVICE_PROGRAM, withTimeLimit(arguments))
    {
    }

private:
    // Never runs longer than a test could need.
    static std::vector<std::string> withTimeLimit(std::vector<std::string> arguments)
    {
        arguments.push_back("--seconds");
        arguments.push_back("120");
        return arguments;
    }
};

} // namespace LinkTest
