#include "store/subscriberaddress.h"

#include <algorithm>

namespace SubscriberAddress {

bool isUsable(const QString &address)
{
    if (!address.contains(QLatin1Char('@')))
        return false;
    return std::none_of(address.begin(), address.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F;
    });
}

QString matchKey(const QString &address)
{
    QString key = address;
    for (QChar &c : key) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(char16_t(c.unicode() + ('a' - 'A')));
    }
    return key;
}

} // namespace SubscriberAddress
