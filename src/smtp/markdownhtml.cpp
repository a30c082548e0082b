#include "smtp/markdownhtml.h"

namespace MarkdownHtml {

Rendered render(const QString &markdown, bool)
{
    Rendered rendered;
    rendered.html.appendHtml(documentStart() + HtmlTemplate::escaped(markdown) + documentEnd());
    return rendered;
}

QString documentStart() { return QStringLiteral("<!DOCTYPE html>\n<html><body>\n"); }
QString documentEnd() { return QStringLiteral("</body></html>\n"); }

} // namespace MarkdownHtml
