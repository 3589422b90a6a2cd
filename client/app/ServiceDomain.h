#pragma once

#include <QString>

#include <json/value.h>

// The setting url/Domain, checked before any page address is made from it.
// It must name the service's web host alone: "host" or "host:port", where
// host is a DNS name (international names allowed, a final root dot too),
// an IPv4 address as four decimal numbers without leading zeros, or an IPv6
// address in brackets. The page address built from it must ask for exactly
// that host. Anything else (missing, not a text, empty, blanks, a scheme, a
// path, user information, a bad port, octal or hex numbers) would make the
// browser look up and contact some other host, so no address is made from it.
class ServiceDomain
{
public:
    enum class Fault
    {
        None,
        Missing,
        NotText,
        Empty,
        Malformed,
    };

    // Reads url/Domain from the settings document without changing it.
    // domain receives the text when the setting is a text.
    static Fault check(const Json::Value& settingsRoot, QString* domain = nullptr);
    static bool isHostAndPort(const QString& domain);

    // What the settings-error box tells the user: which setting is missing
    // or wrong, and in which file.
    static QString message(Fault fault, const QString& domain, const QString& settingsFile);
    // What the box tells the user when there is no settings file at all: the
    // file the program reads (and where to make it) and what it must hold.
    static QString noFileMessage(const QString& settingsFile);
};
