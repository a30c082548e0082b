#include "smtp/placeholders.h"

namespace Placeholders {

Template parse(const QString &text)
{
    Template t;
    t.parts.append(Part{false, text, false, {}});
    return t;
}

QStringList fieldsUsed(const Template &t)
{
    Q_UNUSED(t);
    return {};
}

Filled fill(const Template &t, const QString &email, const QHash<QString, QString> &values,
            Target target)
{
    Q_UNUSED(email);
    Q_UNUSED(values);
    Q_UNUSED(target);
    Filled filled;
    for (const Part &part : t.parts)
        filled.text += part.text;
    return filled;
}

} // namespace Placeholders
