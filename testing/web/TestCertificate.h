#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A self-signed certificate for the loopback address, made in memory with
// OpenSSL so that no test depends on a file or on the openssl program: an
// EC P-256 key, subject and issuer CN=127.0.0.1, subjectAltName IP:127.0.0.1
// and DNS:localhost, valid from an hour ago for 30 days.
class TestCertificate
{
public:
    // False, with the reason in `error`, when OpenSSL or Qt's TLS backend refuse.
    static bool make(QSslCertificate& certificate, QSslKey& key, QString* error = nullptr);
};
