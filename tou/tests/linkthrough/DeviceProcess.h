#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace LinkTest {

// The device program in a process of its own (one device per process: the
// device's shared threads block for seconds at a time). Its printed lines
// are read as they come; the destructor stops it with SIGTERM, and with
// SIGKILL when it has not ended within a few seconds.
class DeviceProcess
{
public:
    explicit DeviceProcess(const std::vector<std::string>& arguments)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::vector<std::string> all;
        all.push_back(KORVEL_DEVICE_PROGRAM);
        all.insert(all.end(), arguments.begin(), arguments.end());
        // Never runs longer than a test could need.
        all.push_back("--seconds");
        all.push_back("120");
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // It ends with this process however the test ends, and keeps no
            // descriptor of the test runner's (a lock held by a descriptor
            // must not outlive the run in a leftover device).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            closefrom(STDERR_FILENO + 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    }
    ~DeviceProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    // Waits until the program has printed this exact line.
    bool waitForLine(const std::string& line, int limitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            for (const std::string& seen : m_lines) {
                if (seen == line) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            readSome(static_cast<int>(left.count()));
        }
    }
    // The value printed after "name " the last time, -1 when never printed.
    long lastValue(const std::string& name)
    {
        readSome(0);
        long value = -1;
        for (const std::string& seen : m_lines) {
            if (seen.rfind(name + " ", 0) == 0) {
                value = std::stol(seen.substr(name.size() + 1));
            }
        }
        return value;
    }
    const std::vector<std::string>& lines()
    {
        readSome(0);
        return m_lines;
    }

private:
    void readSome(int waitMs)
    {
        pollfd entry{m_out, POLLIN, 0};
        if (m_out < 0 || poll(&entry, 1, waitMs) <= 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(m_out, buffer, sizeof(buffer))) > 0) {
            m_partial.append(buffer, static_cast<size_t>(n));
        }
        size_t end = 0;
        while ((end = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

} // namespace LinkTest
