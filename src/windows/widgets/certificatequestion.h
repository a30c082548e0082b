#pragma once

#include <QSslCertificate>
#include <QString>

class QWidget;

// What the Connection and Mailbox windows show of a server's certificate,
// and the one question that trusts it: the same words for both servers.
namespace CertificateQuestion {

// Its subject, issuer, expiry and SHA-256 fingerprint, for a Test's result.
QString describe(const QSslCertificate &certificate);
// Asks whether to trust exactly this certificate (expired as it is, when
// expired); true for Yes.
bool askToTrust(QWidget *parent, const QSslCertificate &certificate, bool expired);

} // namespace CertificateQuestion
