#include "windows/LoginRecord.h"
#include "app/JsonText.h"

#include <map>
#include <string>

int LoginRecord::Parse(const QString& params, QString* user, QString* password, bool* autoLogin)
{
    Json::Value root;
    if (!JsonText::parse(params, root))
        return -1;
    QString text;
    *user = JsonText::readText(root, "username", text) ? text : QString("");
    *password = JsonText::readText(root, "password", text) ? text : QString("");
    const Json::Value flag = root.isObject() ? root["autoLogin"] : Json::Value();
    *autoLogin = flag.isBool() && flag.asBool();
    return 0;
}

Json::Value LoginRecord::AutoRecord(const QString& user, const QString& password, bool autoLogin)
{
    Json::Value record(Json::objectValue);
    record["name"] = user.toUtf8().toStdString();
    record["password"] = autoLogin ? password.toUtf8().toStdString() : std::string();
    record["autoLogin"] = autoLogin;
    return record;
}

bool LoginRecord::UpdatedHistory(const Json::Value& history, const QString& user, qint64 now,
                                 Json::Value& out)
{
    if (!history.isArray())
        return false;
    const std::string name = user.toUtf8().toStdString();
    // Stamp to name: a later element with an earlier element's stamp replaces it.
    std::map<Json::Int64, std::string> byStamp;
    bool found = false;
    for (const Json::Value& element : history) {
        if (!element.isObject() || !element["timeStamp"].isInt64() || !element["name"].isString())
            continue;
        const std::string elementName = element["name"].asString();
        if (elementName == name) {
            found = true;
            byStamp[now] = elementName;
        } else {
            byStamp[element["timeStamp"].asInt64()] = elementName;
        }
    }
    if (!found)
        byStamp[now] = name;
    out = Json::Value(Json::arrayValue);
    for (auto it = byStamp.rbegin(); it != byStamp.rend() && out.size() < Json::ArrayIndex(kHistorySize);
         ++it) {
        Json::Value entry(Json::objectValue);
        entry["name"] = it->second;
        entry["timeStamp"] = it->first;
        out.append(entry);
    }
    return true;
}
