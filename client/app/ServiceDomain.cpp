#include "app/ServiceDomain.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace {

constexpr int kMaxHostLength = 253;
constexpr int kMaxLabelLength = 63;

bool isPort(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535;
}

bool isLabel(const QByteArray& label)
{
    if (label.isEmpty() || label.size() > kMaxLabelLength || label.startsWith('-') || label.endsWith('-'))
        return false;
    for (const char c : label) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-')
            return false;
    }
    return true;
}

// Whether the last label is what a browser reads as a number, and so takes
// the whole host for an IPv4 address: decimal digits, or "0x" and hex digits.
bool endsInNumber(const QByteArray& label)
{
    QByteArray digits = label;
    int base = 10;
    if (label.startsWith("0x") || label.startsWith("0X")) {
        digits = label.mid(2);
        base = 16;
    }
    for (const char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!decimal && !(base == 16 && hex))
            return false;
    }
    return base == 16 || !digits.isEmpty();
}

// Four decimal numbers of 0 to 255 without leading zeros: the only IPv4
// text that every reader (the browser, Qt, the C library) takes for the
// same address. Octal ("010"), hex ("0x7f") and short forms ("1.2.3") mean
// other hosts to some of them; "09" is no number to the browser, which then
// finds no host at all, while Qt takes "10.0.0.09" for a name and keeps it.
bool isDottedQuad(const QList<QByteArray>& labels)
{
    if (labels.size() != 4)
        return false;
    for (const QByteArray& label : labels) {
        if (label.isEmpty() || label.size() > 3 || (label.size() > 1 && label.startsWith('0')))
            return false;
        for (const char c : label) {
            if (c < '0' || c > '9')
                return false;
        }
        if (label.toInt() > 255)
            return false;
    }
    return true;
}

bool isNameOrIpv4(const QString& host)
{
    if (host.isEmpty())
        return false;
    // International names are checked in their ASCII form, which is what the
    // browser looks up; a text that has none (blanks, slashes...) gives "".
    QByteArray ace = QUrl::toAce(host);
    // A fully qualified name may end in the root's empty label.
    const bool rooted = ace.endsWith('.');
    if (rooted)
        ace.chop(1);
    if (ace.isEmpty() || ace.size() > kMaxHostLength)
        return false;
    const QList<QByteArray> labels = ace.split('.');
    // A host whose last label is a number is an IPv4 address, and must be a
    // whole one in the one form all readers agree on, without the root dot
    // (the browser drops it from an address).
    if (endsInNumber(labels.last()))
        return !rooted && isDottedQuad(labels);
    for (const QByteArray& label : labels) {
        if (!isLabel(label))
            return false;
    }
    return true;
}

// The host of the address built from the setting, as the browser will ask
// for it, is the host written: compared in the ASCII form, without regard
// to case, and for IPv6 as the address it names.
bool keepsHost(const QUrl& url, const QString& written)
{
    if (written.startsWith(QLatin1Char('['))) {
        const QString inside = written.mid(1, written.indexOf(QLatin1Char(']')) - 1);
        return QHostAddress(url.host()) == QHostAddress(inside);
    }
    return url.host(QUrl::FullyEncoded).toLatin1().toLower() == QUrl::toAce(written).toLower();
}

} // namespace

ServiceDomain::Fault ServiceDomain::check(const Json::Value& settingsRoot, QString* domain)
{
    // Read through const references: a lookup must not add the missing
    // members to the document that the next save writes.
    if (!settingsRoot.isObject())
        return Fault::Missing;
    const Json::Value& url = settingsRoot["url"];
    if (!url.isObject())
        return Fault::Missing;
    const Json::Value& value = url["Domain"];
    if (value.isNull())
        return Fault::Missing;
    if (!value.isString())
        return Fault::NotText;
    const QString text = QString::fromUtf8(value.asCString());
    if (domain != nullptr)
        *domain = text;
    if (text.isEmpty())
        return Fault::Empty;
    return isHostAndPort(text) ? Fault::None : Fault::Malformed;
}

bool ServiceDomain::isHostAndPort(const QString& domain)
{
    QString host = domain;
    QString port;
    if (domain.startsWith(QLatin1Char('['))) {
        const qsizetype close = domain.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = domain.mid(close + 1);
        if (!rest.isEmpty() && (!rest.startsWith(QLatin1Char(':')) || !isPort(rest.mid(1))))
            return false;
        port = rest.mid(1);
        QHostAddress address;
        if (!address.setAddress(domain.mid(1, close - 1)) ||
            address.protocol() != QAbstractSocket::IPv6Protocol || !address.scopeId().isEmpty())
            return false;
    } else {
        const qsizetype colon = domain.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = domain.left(colon);
            port = domain.mid(colon + 1);
            if (!isPort(port))
                return false;
        }
        if (!isNameOrIpv4(host))
            return false;
    }
    // The address the pages are built into must come out with exactly this
    // host and port: nothing of the text may spill into user, path or query.
    const QUrl url(QStringLiteral("https://") + domain + QStringLiteral("/"), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           url.path() == QLatin1String("/") && !url.hasQuery() && !url.hasFragment() &&
           url.port(443) == (port.isEmpty() ? 443 : port.toInt()) &&
           keepsHost(url, domain.startsWith(QLatin1Char('[')) ? domain : host);
}

QString ServiceDomain::message(Fault fault, const QString& domain, const QString& settingsFile)
{
    const QString file = settingsFile.isEmpty() ? QStringLiteral("LocalSetting.json") : settingsFile;
    QString what;
    switch (fault) {
    case Fault::None:
        return QString();
    case Fault::Missing:
        what = QCoreApplication::translate("ServiceDomain", "The setting url/Domain is missing in %1.")
                   .arg(file);
        break;
    case Fault::NotText:
        what = QCoreApplication::translate("ServiceDomain", "The setting url/Domain in %1 is not a text.")
                   .arg(file);
        break;
    case Fault::Empty:
        what =
            QCoreApplication::translate("ServiceDomain", "The setting url/Domain in %1 is empty.").arg(file);
        break;
    case Fault::Malformed:
        what = QCoreApplication::translate("ServiceDomain",
                                           "The setting url/Domain in %1 is not a host name: \"%2\".")
                   .arg(file, domain);
        break;
    }
    return what + QLatin1Char('\n') +
           QCoreApplication::translate(
               "ServiceDomain", "It must name the service's web host alone, as \"host\" or \"host:port\", "
                                "without blanks, scheme or path. Nothing was loaded.");
}

QString ServiceDomain::noFileMessage(const QString& settingsFile)
{
    return QCoreApplication::translate("ServiceDomain",
                                       "There are no settings yet: the program reads them from %1, "
                                       "which does not exist.")
               .arg(settingsFile) +
           QLatin1Char('\n') +
           QCoreApplication::translate(
               "ServiceDomain",
               "Make that file, holding the service's web host in the setting url/Domain, for example "
               "{\"url\": {\"Domain\": \"cameras.example.com\"}} (\"host\" or \"host:port\"). "
               "Nothing was loaded.");
}
