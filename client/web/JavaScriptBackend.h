#pragma once

#include <QString>

// The one way a page reaches the native side: the page bridge hands every
// native.query(name, params) call of a window's page to that window through
// this interface and returns `result` to the page as the call's value.
// A name that nobody handles leaves `result` as it was given (empty).
class IJavaScriptBackend
{
public:
    virtual ~IJavaScriptBackend() = default;
    virtual void OnQuery(const QString& name, const QString& params, QString& result) = 0;
};
