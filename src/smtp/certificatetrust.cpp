/*
 * Sorts the errors of one TLS handshake and keeps no state between calls. Without a pin,
 * canBeTrusted and hasExpired judge the certificate shown from the errors alone. With a pin,
 * waived picks the errors it covers, and unwaived takes that list to find what is left over.
 * Expiry goes through one helper, so the offer to trust and the pin agree on what counts as
 * expired.
 */
#include "smtp/certificatetrust.h"

#include <QCryptographicHash>
#include <QSslCipher>
#include <QSslSocket>

#include <algorithm>

namespace CertificateTrust {

namespace {

// Only the shown certificate's own expiry counts: an expired one elsewhere in the chain gives
// false.
bool isExpiryOf(const QSslError &error, const QSslCertificate &shown)
{
    return error.error() == QSslError::CertificateExpired && error.certificate() == shown;
}

} // namespace

bool isUnknownIssuer(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return true;
    // HostNameMismatch, for one, ends up here, so a pin does not cover it.
    default:
        break;
    }
    return false;
}

QList<QSslError> waived(const QList<QSslError> &errors, const QSslCertificate &shown,
                        const QByteArray &pinnedSha256, bool expiredAccepted)
{
    // toHex gives 64 lower-case digits without separators, so a pin written in another form
    // matches nothing.
    if (pinnedSha256.isEmpty() || shown.isNull()
        || shown.digest(QCryptographicHash::Sha256).toHex() != pinnedSha256)
        return {};
    QList<QSslError> covered;
    for (const QSslError &error : errors)
        if (isUnknownIssuer(error.error()) || (expiredAccepted && isExpiryOf(error, shown)))
            covered.append(error);
    return covered;
}

bool canBeTrusted(const QList<QSslError> &errors, const QSslCertificate &shown)
{
    if (shown.isNull())
        return false;
    const auto unknownIssuer = [](const QSslError &error) { return isUnknownIssuer(error.error()); };
    // all_of is true of an empty list, so any_of is needed as well: no errors, or an expiry alone,
    // gives false.
    return std::any_of(errors.begin(), errors.end(), unknownIssuer)
        && std::all_of(errors.begin(), errors.end(), [&](const QSslError &error) {
               return unknownIssuer(error) || isExpiryOf(error, shown);
           });
}

bool hasExpired(const QList<QSslError> &errors, const QSslCertificate &shown)
{
    return std::any_of(errors.begin(), errors.end(),
                       [&](const QSslError &error) { return isExpiryOf(error, shown); });
}

QList<QSslError> unwaived(const QList<QSslError> &errors, const QList<QSslError> &waived)
{
    // Two errors are equal only when both code and certificate are, so the same fault in another
    // certificate remains.
    QList<QSslError> remaining;
    for (const QSslError &error : errors)
        if (!waived.contains(error))
            remaining.append(error);
    return remaining;
}

QString tlsDescription(const QSslSocket &socket)
{
    QString protocol;
    switch (socket.sessionProtocol()) {
    case QSsl::TlsV1_2: protocol = QStringLiteral("TLS 1.2"); break;
    case QSsl::TlsV1_3: protocol = QStringLiteral("TLS 1.3"); break;
    default: protocol = QStringLiteral("an old TLS version"); break;
    }
    return protocol + QStringLiteral(", ") + socket.sessionCipher().name();
}

} // namespace CertificateTrust
