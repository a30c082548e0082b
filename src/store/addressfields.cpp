/*
 * Judges whether a field name can be used, giving the first objection found, and folds names to
 * their matching key, which the check itself uses to spot the reserved name.
 */
#include "store/addressfields.h"

#include "store/subscriberaddress.h"

namespace AddressFields {

QString whyNameUnusable(const QString &name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("A field needs a name.");
    // Trimmed and folded first, so " EMail " is refused as well.
    if (nameKey(name.trimmed()) == reservedName())
        return QStringLiteral("\"email\" is the address itself: give the field another name.");
    // Runs over the untrimmed name: spaces at its ends pass, but a tab there is refused.
    for (const QChar c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-')
            && c != QLatin1Char(' '))
            return QStringLiteral("The field name \"%1\" holds \"%2\": a name may hold letters, "
                                  "digits, \"_\", \"-\" and spaces only.")
                .arg(name, QString(c));
    }
    return {};
}

QString nameKey(const QString &name)
{
    return SubscriberAddress::matchKey(name);
}

} // namespace AddressFields
