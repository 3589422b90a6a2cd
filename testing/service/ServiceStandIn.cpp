// The local stand-in of the service: serves the login and main pages (and
// blank secondary windows) over https on 127.0.0.1, a user's picture over
// http, and points a settings file at itself. It prints "ready" when
// serving, the picture's address, "mark <name>" whenever a page reports a
// mark, and turns each line "<name> [params]" read on standard input into an
// action the open page performs (a page command of that name, or the page's
// own "login").
//
//   korvel_service_standin --settings <LocalSetting.json>

#include "web/PageServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

const QString kPrefix = QStringLiteral("/brimvat.or/pcclient-res/");
// How long a page's request for the next action waits before it is answered
// "not yet" and asked again.
constexpr int kActionWaitMs = 20000;
// The pages' marks: the windows shown, the page messages the main page
// received that the end-to-end runs wait for ("msg-<name>[-<params>]"), and
// the actions the main page has passed to the program ("did-<name>"), so a
// run acts on a window only once the page has asked for it.
const char* const kMarks[] = {"login-shown",
                              "main-shown",
                              "msg-ToHome",
                              "msg-ToMessage",
                              "msg-ToSetting",
                              "msg-Search-cam",
                              "msg-PTZMove-toRight",
                              "msg-PTZStop-toRight",
                              "msg-ClickToMessage",
                              "msg-UpdateOcxFrameSize",
                              "did-PTZShow",
                              "did-OpenMessageBox",
                              "did-rest"};

// One red pixel.
const QString kUserPicturePath = QStringLiteral("/user-picture.png");
const char* const kUserPicturePng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVQI12P4z8AAAAMBAQAY3Y2wAAAAAElFTkSuQmCC";

QByteArray resource(const char* name)
{
    QFile file(QStringLiteral(":/pages/") + QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps what the file has and sets what the client needs to reach the stand-in.
// A file that does not parse is the user's: it is kept aside under a name of
// its own, never overwritten. The new file is the user's alone, like the one
// the client writes, since it may come to hold a password.
bool pointSettingsAt(const QString& path, const QString& domain, QString* keptAside)
{
    QJsonObject root;
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        const QByteArray text = existing.readAll();
        existing.close();
        const QJsonDocument document = QJsonDocument::fromJson(text);
        if (document.isObject()) {
            root = document.object();
        } else if (!text.trimmed().isEmpty()) {
            const QString aside = path + QStringLiteral(".broken-") +
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (!QFile::rename(path, aside))
                return false;
            *keptAside = aside;
        }
    }
    QJsonObject url = root.value(QStringLiteral("url")).toObject();
    url.insert(QStringLiteral("Domain"), domain);
    root.insert(QStringLiteral("url"), url);
    QJsonObject skin = root.value(QStringLiteral("skin")).toObject();
    if (!skin.contains(QStringLiteral("trayIcon")))
        skin.insert(QStringLiteral("trayIcon"), QStringLiteral("/skin/Sunvale.png"));
    root.insert(QStringLiteral("skin"), skin);
    QJsonObject user = root.value(QStringLiteral("user")).toObject();
    if (!user.contains(QStringLiteral("history")))
        user.insert(QStringLiteral("history"), QJsonArray());
    root.insert(QStringLiteral("user"), user);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    return file.commit();
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int settingsAt = args.indexOf(QStringLiteral("--settings"));
    if (settingsAt < 0 || settingsAt + 1 >= args.size()) {
        std::fprintf(stderr, "usage: %s --settings <LocalSetting.json>\n", argv[0]);
        return 2;
    }

    PageServer server(PageServer::Https);
    PageServer control(PageServer::Http);
    QString error;
    if (!control.start(&error)) {
        std::fprintf(stderr, "stand-in: cannot serve: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const QByteArray window = resource("window.html");
    server.setPage(kPrefix + QStringLiteral("login.html"), resource("login.html"));
    server.setPage(kPrefix + QStringLiteral("index.html"), resource("index.html"));
    // A page loaded now starts after the last action so far: it never acts
    // on one meant for a page before it.
    const QByteArray script =
        resource("standin.js").replace("@CONTROL@", control.url(QStringLiteral("/")).toUtf8());
    auto serveScript = [&server, script](int lastAction, bool moreActions) {
        server.setPage(kPrefix + QStringLiteral("standin.js"),
                       QByteArray(script)
                           .replace("@LAST_ACTION@", QByteArray::number(lastAction))
                           .replace("@MORE_ACTIONS@", moreActions ? "true" : "false"),
                       QByteArrayLiteral("text/javascript; charset=utf-8"));
    };
    serveScript(0, true);
    for (const char* page : {"message_window.html", "tip.html", "account_window.html", "loading.html"})
        server.setPage(kPrefix + QString::fromLatin1(page), window);
    for (const char* mark : kMarks)
        control.setPage(QStringLiteral("/mark-") + QString::fromLatin1(mark), "ok", "text/plain");
    // A user's picture over plain http, for the page command UserPixUpdate
    // (the pages' https host has a certificate the download does not accept).
    control.setPage(kUserPicturePath, QByteArray::fromBase64(kUserPicturePng), "image/png");
    // Action n is the script "/action-<n>.js"; a page asks for the next one
    // and its request waits here until that action comes, so an idle page
    // costs nothing.
    control.holdMissing(QStringLiteral("/action-"), kActionWaitMs);

    if (!server.start(&error)) {
        std::fprintf(stderr, "stand-in: cannot serve: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    QString keptAside;
    if (!pointSettingsAt(args.at(settingsAt + 1), server.host(), &keptAside)) {
        std::fprintf(stderr, "stand-in: cannot write %s\n",
                     args.at(settingsAt + 1).toLocal8Bit().constData());
        return 1;
    }
    if (!keptAside.isEmpty())
        say("stand-in: " + args.at(settingsAt + 1).toStdString() + " did not parse; kept as " +
            keptAside.toStdString());
    say("stand-in: " + server.url(kPrefix + QStringLiteral("login.html")).toStdString());
    say("stand-in: user picture " + control.url(kUserPicturePath).toStdString());
    say("ready");

    QHash<QString, int> seen;
    QTimer marks;
    QObject::connect(&marks, &QTimer::timeout, [&] {
        for (const char* mark : kMarks) {
            const QString path = QStringLiteral("/mark-") + QString::fromLatin1(mark);
            const int hits = control.hits(path);
            for (int i = seen.value(path); i < hits; ++i)
                say(std::string("mark ") + mark);
            seen.insert(path, hits);
        }
    });
    marks.start(100);

    // Actions come from standard input; the reader hands each line to the GUI
    // thread. The input's end is the last action, "end": the open pages stop
    // asking for actions, and pages loaded later never start.
    int nextId = 0;
    bool more = true;
    auto post = [&control, &nextId, &more, &serveScript](const QString& text) {
        const qsizetype space = text.indexOf(QLatin1Char(' '));
        QJsonObject action;
        action.insert(QStringLiteral("id"), ++nextId);
        action.insert(QStringLiteral("name"), space < 0 ? text : text.left(space));
        action.insert(QStringLiteral("params"), space < 0 ? QString() : text.mid(space + 1));
        control.setPage(QStringLiteral("/action-%1.js").arg(nextId),
                        "standin.onAction(" + QJsonDocument(action).toJson(QJsonDocument::Compact) + ");",
                        "text/javascript");
        more = more && text != QLatin1String("end");
        serveScript(nextId, more);
        say("action " + text.toStdString());
    };
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line).trimmed();
            if (!text.isEmpty())
                QMetaObject::invokeMethod(&app, [&post, text] { post(text); });
        }
        QMetaObject::invokeMethod(&app, [&post] { post(QStringLiteral("end")); });
    });
    reader.detach();
    return app.exec();
}
