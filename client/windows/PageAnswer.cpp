#include "windows/PageAnswer.h"
#include "app/JsonText.h"

namespace PageAnswer {

const QString& Success()
{
    static const QString text = QStringLiteral("{\"result\" : \"success\"}");
    return text;
}

const QString& Failed()
{
    static const QString text = QStringLiteral("{\"result\" : \"failed\"}");
    return text;
}

QString Code(int code)
{
    Json::Value object(Json::objectValue);
    object["code"] = code;
    return JsonText::fastQ(object);
}

namespace {

template <typename Value, typename Reader>
bool readKeys(const QString& params, std::initializer_list<std::pair<const char*, Value*>> keys,
              QString& result, Reader read)
{
    Json::Value root;
    if (!JsonText::parse(params, root)) {
        result = Code(10004);
        return false;
    }
    for (const auto& key : keys) {
        if (!JsonText::hasMember(root, key.first) || !read(root, key.first, *key.second)) {
            result = Code(10001);
            return false;
        }
    }
    return true;
}

} // namespace

bool ReadTextKeys(const QString& params, std::initializer_list<std::pair<const char*, QString*>> keys,
                  QString& result)
{
    return readKeys(params, keys, result, &JsonText::readText);
}

bool ReadIntKeys(const QString& params, std::initializer_list<std::pair<const char*, int*>> keys,
                 QString& result)
{
    return readKeys(params, keys, result, &JsonText::readInt);
}

} // namespace PageAnswer
