/*
 * Looks first for a character that needs an escape and hands the text back as it is when there is
 * none; otherwise builds a copy in one pass, where needsEscape picks what to replace.
 */
#include "store/visibletext.h"

#include <algorithm>

namespace VisibleText {

namespace {

bool needsEscape(char16_t u)
{
    // Surrogate halves lie outside these ranges, so a character beyond U+FFFF passes through
    // whole, one unit after the other.
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == u'\\' || u == 0x2028 || u == 0x2029
        || u == 0xFDD0 || u == 0xFDD1;
}

QString hex(char16_t u, int digits)
{
    // Pads but never cuts: 0x7 with two digits gives "07".
    return QString::number(u, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

QString escaped(const QString &text)
{
    const auto plain = std::find_if(text.cbegin(), text.cend(),
                                    [](QChar c) { return needsEscape(c.unicode()); });
    if (plain == text.cend())
        return text; // the usual reply: nothing to copy
    QString shown;
    shown.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!needsEscape(u)) {
            shown += c;
            continue;
        }
        switch (u) {
        case u'\r':
            shown += QLatin1String("\\r");
            break;
        case u'\n':
            shown += QLatin1String("\\n");
            break;
        case u'\t':
            shown += QLatin1String("\\t");
            break;
        case u'\\':
            shown += QLatin1String("\\\\");
            break;
        default:
            shown += u > 0xFF ? QLatin1String("\\u") + hex(u, 4) : QLatin1String("\\x") + hex(u, 2);
            break;
        }
    }
    return shown;
}

} // namespace VisibleText
