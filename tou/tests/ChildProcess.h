#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Korvel::Testing {

// A test program in a process of its own: its printed lines are read as they
// come, and lines can be written to its standard input. It can be ended as a
// test needs (a signal, or its own exit waited for); the destructor stops it
// with SIGTERM, and with SIGKILL when it has not ended within a few seconds.
class ChildProcess
{
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        // The input is a socket, not a pipe: a write to a program that has
        // ended fails instead of raising SIGPIPE in the test.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::vector<std::string> all;
        all.push_back(program);
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // It ends with this process however the test ends, and keeps no
            // descriptor of the test runner's (a lock held by a descriptor
            // must not outlive the run in a leftover child).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            dup2(in[0], STDIN_FILENO);
            closefrom(STDERR_FILENO + 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        m_out = out[0];
        m_in = in[1];
        fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGTERM);
            if (!waitExit(5000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &m_status, 0);
            }
        }
        if (m_out >= 0) {
            close(m_out);
        }
        if (m_in >= 0) {
            close(m_in);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the program has printed this exact line.
    bool waitForLine(const std::string& line, int limitMs)
    {
        return waitForAnyLine([&](const std::string& seen) { return seen == line; }, limitMs);
    }
    // Waits until the program has printed a line holding part.
    bool waitForLineWith(const std::string& part, int limitMs)
    {
        return waitForAnyLine([&](const std::string& seen) { return seen.find(part) != std::string::npos; },
                              limitMs);
    }
    // Waits until the program has printed "name N"; N then, -1 when the
    // program ended or the limit passed first.
    long waitForValue(const std::string& name, int limitMs)
    {
        const bool printed =
            waitForAnyLine([&](const std::string& seen) { return seen.rfind(name + " ", 0) == 0; }, limitMs);
        return printed ? lastValue(name) : -1;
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
    // Writes text to the program's standard input.
    bool send(const std::string& text)
    {
        return m_in >= 0 && ::send(m_in, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    bool sendSignal(int number) { return m_pid > 0 && !m_exited && kill(m_pid, number) == 0; }
    // Waits until the process has ended (at most limitMs); its status then.
    bool waitExit(int limitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (m_pid > 0 && !m_exited) {
            m_exited = waitpid(m_pid, &m_status, WNOHANG) == m_pid;
            if (!m_exited) {
                if (std::chrono::steady_clock::now() >= end) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return m_exited;
    }
    // After waitExit: how the process ended.
    bool exitedWith(int code) const
    {
        return m_exited && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
    }
    bool killedBy(int number) const
    {
        return m_exited && WIFSIGNALED(m_status) && WTERMSIG(m_status) == number;
    }

private:
    bool waitForAnyLine(const std::function<bool(const std::string&)>& matches, int limitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (size_t looked = 0;;) {
            for (; looked < m_lines.size(); ++looked) {
                if (matches(m_lines[looked])) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_outEnded) {
                return false;
            }
            readSome(static_cast<int>(left.count()));
        }
    }
    void readSome(int waitMs)
    {
        pollfd entry{m_out, POLLIN, 0};
        if (m_out < 0 || m_outEnded || poll(&entry, 1, waitMs) <= 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(m_out, buffer, sizeof(buffer))) > 0) {
            m_partial.append(buffer, static_cast<size_t>(n));
        }
        // The program closed its output (it ended): nothing more will come.
        m_outEnded = n == 0;
        size_t end = 0;
        while ((end = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    bool m_outEnded = false;
    bool m_exited = false;
    int m_status = 0;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

} // namespace Korvel::Testing
