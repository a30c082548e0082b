#include "mailbox/returnedmessage.h"

// Stub until the reading is built.
ReturnedMessage ReturnedMessage::read(const QByteArray &, const QByteArray &)
{
    return {};
}

bool ReturnedMessage::saysAddressUnknown(const QString &status)
{
    return status.startsWith(QLatin1String("5.1."));
}
