#include "smtp/placeholders.h"

#include <QSet>

#include <algorithm>

namespace Placeholders {

namespace {

const QString kEmail = QStringLiteral("email");

// As AddressFields::nameKey folds a name (the smtp library cannot see the
// store's): ASCII letters to lower case, the rest as it is.
QString keyOf(const QString &name)
{
    const auto isUpper = [](QChar c) { return c.unicode() >= 'A' && c.unicode() <= 'Z'; };
    // Filling asks for each placeholder of each message: a name folded
    // already is shared, not copied.
    if (std::none_of(name.cbegin(), name.cend(), isUpper))
        return name;
    QString key = name;
    for (QChar &c : key)
        if (isUpper(c))
            c = QChar(c.unicode() + ('a' - 'A'));
    return key;
}

bool fitsAName(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')
        || c == QLatin1Char(' ');
}

// A few characters of the text from a position, so the user finds the place.
QString near(const QString &text, qsizetype at)
{
    constexpr qsizetype kShown = 20;
    QString shown = text.mid(at, kShown);
    const qsizetype lineEnd = shown.indexOf(QLatin1Char('\n'));
    if (lineEnd >= 0)
        shown.truncate(lineEnd);
    shown.remove(QLatin1Char('\r'));
    if (at + kShown < text.size() && lineEnd < 0)
        shown += QStringLiteral("...");
    return shown;
}

const QString kHowToBrace = QStringLiteral("type \"{{\" for a \"{\" and \"}}\" for a \"}\" as they are.");

Template failed(const QString &problem)
{
    Template t;
    t.problem = problem;
    return t;
}

bool isLineBreakOrControl(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
}

// A value in the subject or the body: each line break (CR LF being one) or
// other control character becomes a space, so a value never adds a line.
void appendAsText(QString *out, const QString &value)
{
    if (std::none_of(value.cbegin(), value.cend(),
                     [](QChar c) { return isLineBreakOrControl(c.unicode()); })) {
        out->append(value);
        return;
    }
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t u = value.at(i).unicode();
        if (!isLineBreakOrControl(u)) {
            out->append(value.at(i));
            continue;
        }
        if (u == u'\r' && i + 1 < value.size() && value.at(i + 1) == QLatin1Char('\n'))
            ++i;
        out->append(QLatin1Char(' '));
    }
}

} // namespace

Template parse(const QString &text)
{
    Template t;
    QString literal;
    const auto endLiteral = [&] {
        if (!literal.isEmpty()) {
            t.parts.append(Part{false, literal, false, {}});
            literal.clear();
        }
    };
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('}')) {
            if (i + 1 < size && text.at(i + 1) == QLatin1Char('}')) {
                literal += c;
                ++i;
                continue;
            }
            return failed(QStringLiteral("The \"}\" at \"%1\" closes no placeholder: %2")
                              .arg(near(text, i), kHowToBrace));
        }
        if (c != QLatin1Char('{')) {
            literal += c;
            continue;
        }
        if (i + 1 < size && text.at(i + 1) == QLatin1Char('{')) {
            literal += c;
            ++i;
            continue;
        }
        // A placeholder: up to the next "}", with no "{" before it.
        qsizetype close = i + 1;
        while (close < size && text.at(close) != QLatin1Char('}') && text.at(close) != QLatin1Char('{'))
            ++close;
        if (close == size || text.at(close) == QLatin1Char('{'))
            return failed(QStringLiteral("The \"{\" at \"%1\" is never closed: end the placeholder "
                                         "with \"}\", or %2")
                              .arg(near(text, i), kHowToBrace));
        const QString inside = text.mid(i + 1, close - i - 1);
        const QString whole = text.mid(i, close - i + 1);
        const qsizetype bar = inside.indexOf(QLatin1Char('|'));
        Part part;
        part.isField = true;
        part.text = (bar < 0 ? inside : inside.left(bar)).trimmed();
        part.hasFallback = bar >= 0;
        if (part.hasFallback)
            part.fallback = inside.mid(bar + 1);
        if (part.text.isEmpty())
            return failed(QStringLiteral("The placeholder \"%1\" has no field name: type one "
                                         "between the braces, such as {name}, or %2")
                              .arg(whole, kHowToBrace));
        for (const QChar n : std::as_const(part.text)) {
            if (!fitsAName(n))
                return failed(QStringLiteral("The placeholder \"%1\" holds \"%2\", which no field "
                                             "name holds (letters, digits, \"_\", \"-\" and spaces "
                                             "only): correct the name, or %3")
                                  .arg(whole, QString(n), kHowToBrace));
        }
        endLiteral();
        t.parts.append(part);
        i = close;
    }
    endLiteral();
    return t;
}

QStringList fieldsUsed(const Template &t)
{
    QStringList names;
    QSet<QString> seen;
    for (const Part &part : t.parts) {
        if (!part.isField)
            continue;
        const QString key = keyOf(part.text);
        if (key == kEmail || seen.contains(key))
            continue;
        seen.insert(key);
        names.append(part.text);
    }
    return names;
}

Filled fill(const Template &t, const QString &email, const QHash<QString, QString> &values,
            Target target)
{
    Filled filled;
    // Room for the literal text and values of a usual length: the text grows
    // without reallocating.
    qsizetype room = 0;
    for (const Part &part : t.parts)
        room += part.isField ? 32 : part.text.size();
    filled.text.reserve(room);
    for (const Part &part : t.parts) {
        if (!part.isField) {
            if (target == Target::Link) {
                // A brace typed as "{{" or "}}" must not become a placeholder
                // for unsubscribeLinkFor; in a link it is written encoded anyway.
                for (const QChar c : part.text) {
                    if (c == QLatin1Char('{'))
                        filled.text += QLatin1String("%7B");
                    else if (c == QLatin1Char('}'))
                        filled.text += QLatin1String("%7D");
                    else
                        filled.text += c;
                }
            } else {
                filled.text += part.text;
            }
            continue;
        }
        const QString key = keyOf(part.text);
        const bool isEmail = key == kEmail;
        if (isEmail && target == Target::Link) {
            // unsubscribeLinkFor fills it, from the address as it goes out.
            filled.text += QLatin1String("{email}");
            continue;
        }
        QString value = isEmail ? email : values.value(key);
        if (value.trimmed().isEmpty()) {
            if (part.hasFallback) {
                value = part.fallback;
            } else {
                if (!isEmail && !filled.missing.contains(part.text, Qt::CaseInsensitive))
                    filled.missing.append(part.text);
                value.clear();
            }
        }
        switch (target) {
        case Target::Text:
            appendAsText(&filled.text, value);
            break;
        case Target::Link:
            filled.text += QString::fromLatin1(value.toUtf8().toPercentEncoding());
            break;
        case Target::Address:
            filled.text += value;
            break;
        }
    }
    return filled;
}

} // namespace Placeholders
