/*
 * Runs the certificate script with bash into a temporary folder, then finds what it left there by
 * name: name.pem for a certificate, name.key for its key. make() has to succeed before the lookups
 * have files to read.
 */
#include "testcertificates.h"

#include <QFile>
#include <QProcess>

bool TestCertificates::make(QString *why)
{
    QProcess maker;
    // Merged, so that readAll() below also returns what the script wrote to standard error.
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(QStringLiteral("bash"), {QStringLiteral(QUILLORA_TESTS_DIR "/support/make_certificates.sh"),
                                         m_dir.path()});
    if (!maker.waitForFinished(60000) || maker.exitStatus() != QProcess::NormalExit
        || maker.exitCode() != 0) {
        *why = QStringLiteral("making the test certificates failed (is openssl installed?): ")
            + QString::fromLocal8Bit(maker.readAll());
        return false;
    }
    return true;
}

QString TestCertificates::certificatePath(const QString &name) const
{
    return m_dir.filePath(name + QStringLiteral(".pem"));
}

QString TestCertificates::keyPath(const QString &name) const
{
    return m_dir.filePath(name + QStringLiteral(".key"));
}

QSslCertificate TestCertificates::certificate(const QString &name) const
{
    const QList<QSslCertificate> found = QSslCertificate::fromPath(certificatePath(name));
    // A file that is absent or holds no certificate gives a null certificate.
    return found.isEmpty() ? QSslCertificate() : found.first();
}

QSslKey TestCertificates::key(const QString &name) const
{
    QFile file(keyPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The key is read as RSA; one of another kind comes out null.
    return QSslKey(file.readAll(), QSsl::Rsa);
}
