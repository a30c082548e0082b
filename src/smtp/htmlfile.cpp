#include "smtp/htmlfile.h"

namespace HtmlFile {

namespace {

QString lower(QString text)
{
    for (QChar &c : text)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return text;
}

} // namespace

QString refusedScheme(const QString &address)
{
    QString scheme;
    for (const QChar c : address) {
        if (c == QLatin1Char(':'))
            break;
        // Browsers drop spaces and controls around an address, and tabs and
        // line breaks within it.
        if (c.unicode() <= 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            continue;
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')
            || scheme.size() > 16)
            return {};
        scheme += c;
    }
    if (!address.contains(QLatin1Char(':')))
        return {};
    scheme = lower(scheme);
    if (scheme == QLatin1String("javascript") || scheme == QLatin1String("vbscript")
        || scheme == QLatin1String("data"))
        return scheme;
    return {};
}

Scan scan(const QString &) { return {}; }

QString withContentIds(const QString &html, const QVector<Reference> &, const QList<QByteArray> &)
{
    return html;
}

} // namespace HtmlFile
