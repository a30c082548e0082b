#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

class QSslSocket;

// What trusting one certificate by its SHA-256 may set aside: that no
// authority this computer trusts vouches for it (a certificate of the
// server's own making), and its expiry when the user accepted that knowingly.
// Never a name that is not the server's, nor any other fault.
namespace CertificateTrust {

// No authority vouches for the certificate: the faults a certificate of the
// server's own making brings.
bool isUnknownIssuer(QSslError::SslError error);

// Of a handshake's errors, those the pin sets aside when the server showed
// the pinned certificate; none for another certificate. The handshake may go
// on only when these are all its errors.
QList<QSslError> waived(const QList<QSslError> &errors, const QSslCertificate &shown,
                        const QByteArray &pinnedSha256, bool expiredAccepted);

// Whether the user may be offered to trust the certificate shown: no
// authority vouches for it, and nothing else is wrong with it but, perhaps,
// its expiry (see hasExpired).
bool canBeTrusted(const QList<QSslError> &errors, const QSslCertificate &shown);
bool hasExpired(const QList<QSslError> &errors, const QSslCertificate &shown);

// The errors of a handshake that the pin did not set aside (see waived):
// what to tell the user when the handshake must end.
QList<QSslError> unwaived(const QList<QSslError> &errors, const QList<QSslError> &waived);

// "TLS 1.3, TLS_AES_256_GCM_SHA384": the session's protocol and cipher.
QString tlsDescription(const QSslSocket &socket);

} // namespace CertificateTrust
