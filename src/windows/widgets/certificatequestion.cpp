/*
 * Puts a server's certificate into words, as a description or as a yes-or-no question about
 * trusting it. Both show the SHA-256 fingerprint through the same helper, so it reads alike in
 * each. The answer only goes back to the caller; nothing is stored here.
 */
#include "windows/widgets/certificatequestion.h"

#include "smtp/smtpconversation.h"
#include "windows/widgets/messageboxes.h"

#include <QDateTime>
#include <QStringList>

namespace CertificateQuestion {
namespace {

// The fingerprint as administrators read it out: AB:CD:...
QString shownFingerprint(const QByteArray &hex)
{
    // Takes two digits at a time: "ab12ef" becomes "AB:12:EF". An odd last digit would be left
    // out.
    QStringList pairs;
    for (int i = 0; i + 1 < hex.size(); i += 2)
        pairs.append(QString::fromLatin1(hex.mid(i, 2)).toUpper());
    return pairs.join(QLatin1Char(':'));
}

} // namespace

QString describe(const QSslCertificate &certificate)
{
    // One arg() call with all four texts, so a "%1" inside a certificate's name is not taken for a
    // placeholder.
    return QStringLiteral("Certificate: %1, issued by %2, valid until %3\nSHA-256 fingerprint: %4")
        .arg(certificate.subjectDisplayName(), certificate.issuerDisplayName(),
             certificate.expiryDate().toString(Qt::ISODate),
             shownFingerprint(SmtpConversation::sha256Fingerprint(certificate)));
}

// The caller decides expired; it changes only the wording, not the fingerprint shown.
bool askToTrust(QWidget *parent, const QSslCertificate &certificate, bool expired)
{
    const QString question
        = (expired
               ? QStringLiteral("The server's certificate is not vouched for by any authority this "
                                "computer trusts, and it expired on %1. Trust exactly this "
                                "certificate for this server, expired as it is? Compare its "
                                "fingerprint with the one the server's administrator gives you:\r\n")
                     .arg(certificate.expiryDate().toString(Qt::ISODate))
               : QStringLiteral("The server's certificate is not vouched for by any authority this "
                                "computer trusts. Trust exactly this certificate for this server? "
                                "Compare its fingerprint with the one the server's administrator "
                                "gives you:\r\n"))
        + shownFingerprint(SmtpConversation::sha256Fingerprint(certificate));
    return MessageBoxes::askYesNo(parent, question);
}

} // namespace CertificateQuestion
