#include "store/deliveryreply.h"

namespace DeliveryReply {

QString stored(const QString &code, const QString &reply)
{
    Q_UNUSED(code);
    return reply;
}

QString shown(const QString &code, const QString &stored)
{
    Q_UNUSED(code);
    return stored;
}

} // namespace DeliveryReply
