#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

// The certificates of tests/support/make_certificates.sh, made afresh in a
// temporary folder with the openssl command: a test authority and server
// certificates signed by it (good, othername, expired) or of their own
// making (selfmade).
class TestCertificates
{
public:
    bool make(QString *why);

    QString certificatePath(const QString &name) const;
    QString keyPath(const QString &name) const;
    QSslCertificate certificate(const QString &name) const;
    QSslKey key(const QString &name) const;
    // The authority, for the client to trust besides the system's.
    QList<QSslCertificate> authority() const { return {certificate(QStringLiteral("ca"))}; }

private:
    QTemporaryDir m_dir;
};
