#include "smtp/htmlfile.h"

namespace HtmlFile {

Scan scan(const QString &) { return {}; }

QString withContentIds(const QString &html, const QVector<Reference> &, const QList<QByteArray> &)
{
    return html;
}

} // namespace HtmlFile
