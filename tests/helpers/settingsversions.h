#pragma once
// The settings a kill test's child saves as its version n, shared by the
// child and the test. Lengths vary from version to version, so a file made
// of two versions cannot pass for either.
#include "store/settingsfile.h"

#include <QString>

inline Settings settingsVersion(int n)
{
    const int padding = int((qint64(n) * 7919) % 3000);
    return {QStringLiteral("smtp%1.example.org").arg(n),
            QStringLiteral("Sender %1 ").arg(n) + QString(padding, QChar(u'a' + n % 26)) + QStringLiteral("\u00e9"),
            QStringLiteral("n%1@example.org").arg(n)};
}

// setting.txt as the program writes it for those values.
inline QByteArray settingsVersionBytes(int n)
{
    const Settings version = settingsVersion(n);
    QByteArray bytes;
    for (const std::optional<QString> &value :
         {version.server, version.senderName, version.senderAddress})
        bytes += value->toUtf8() + "\r\n";
    return bytes;
}
