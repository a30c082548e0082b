/*
 * Scans an address character by character, either to accept or refuse it or to fold it for
 * comparison, without trimming it or keeping any state.
 */
#include "store/subscriberaddress.h"

#include <algorithm>

namespace SubscriberAddress {

bool isUsable(const QString &address)
{
    if (!address.contains(QLatin1Char('@')))
        return false;
    // Tab, CR and LF fall below 0x20; a space or a non-ASCII letter passes.
    return std::none_of(address.begin(), address.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F;
    });
}

QString matchKey(const QString &address)
{
    const auto isUpper = [](QChar c) { return c >= QLatin1Char('A') && c <= QLatin1Char('Z'); };
    // Most keys are folded already: those are shared, not copied.
    const qsizetype first = std::find_if(address.cbegin(), address.cend(), isUpper) - address.cbegin();
    if (first == address.size())
        return address;
    QString key = address;
    for (auto c = key.begin() + first; c != key.end(); ++c) {
        if (isUpper(*c))
            *c = QChar(char16_t(c->unicode() + ('a' - 'A')));
    }
    return key;
}

} // namespace SubscriberAddress
