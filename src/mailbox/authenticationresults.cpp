#include "mailbox/authenticationresults.h"

// Stub until the reading is built.
QStringList AuthenticationFindings::sentences() const
{
    return {};
}

namespace AuthenticationResults {
AuthenticationFindings read(const QByteArray &, const QString &, const QString &, const QString &)
{
    return {};
}

QString topmostAuthservId(const QByteArray &)
{
    return {};
}
} // namespace AuthenticationResults
