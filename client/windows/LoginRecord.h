#pragma once

#include <QString>

#include <json/value.h>

// The login window's records: what the login page reports, the automatic
// login record and the list of recent users.
class LoginRecord
{
public:
    static constexpr int kHistorySize = 5;

    // Reads {"username", "password", "autoLogin"}; -1 for text that is not
    // JSON (the outputs are then left alone). A member that is absent or of
    // another type reads as "" or false.
    static int Parse(const QString& params, QString* user, QString* password, bool* autoLogin);

    // user/auto: the password is kept only when the user asked to log in automatically.
    static Json::Value AutoRecord(const QString& user, const QString& password, bool autoLogin);

    // The recent-users list after `user` logged in at `now` (seconds since
    // 1970): the user first with `now`, then the others newest first, at
    // most kHistorySize, each user once. Elements whose stamp is not an
    // integer or whose name is not text are dropped. Names are kept as UTF-8
    // text, so users whose names lie outside Latin-1 stay apart. False when
    // `history` is not an array: then nothing is to be written.
    static bool UpdatedHistory(const Json::Value& history, const QString& user, qint64 now, Json::Value& out);
};
