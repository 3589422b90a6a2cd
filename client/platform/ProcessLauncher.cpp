#include "platform/ProcessLauncher.h"
#include "platform/StartEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Marks every descriptor above standard error close-on-exec. Runs between
// fork and exec, so it uses only calls that are safe there.
void closeOnExecAboveStandardError()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit limit = {};
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < last)
        last = limit.rlim_cur;
    for (rlim_t fd = 3; fd < last; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

// The helper starts with a clean slate: no signal blocked, none ignored that
// this process ignores for itself (the web engine ignores SIGPIPE).
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGPIPE, &standard, nullptr);
}

} // namespace

DetachedProcessLauncher::DetachedProcessLauncher(QString programFolder, StartEnvironment engineVariables)
    : folder(std::move(programFolder)), variables(std::move(engineVariables))
{
}

QString DetachedProcessLauncher::Resolve(const QString& program) const
{
    if (QDir::isAbsolutePath(program))
        return program;
    const QString base = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
    return QDir(base).filePath(program);
}

bool DetachedProcessLauncher::StartDetached(const QString& program, const QStringList& arguments)
{
    // The helper must not inherit this process's descriptors: the web
    // engine's processes end only when every copy of their sockets to this
    // process is closed, and the "restart" helper starts the next copy of the
    // program, which would keep them (and so the old engine) alive for its
    // whole run.
    std::vector<QByteArray> texts;
    texts.push_back(QFile::encodeName(Resolve(program)));
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // The engine's variables as the program was started with them: what was
    // set for this program's own engine (its page language, its background
    // switches) is not for the browser the opener starts.
    std::vector<QByteArray> environment = variables.ForChild();
    std::vector<char*> envp;
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The exec's error comes back through this pipe; a successful exec
    // closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // A session of its own and a second fork: the helper belongs to
        // neither this process nor its terminal, and leaves no zombie here.
        ::setsid();
        const pid_t helper = ::fork();
        if (helper != 0)
            ::_exit(helper < 0 ? 1 : 0);
        resetSignals();
        closeOnExecAboveStandardError();
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}
