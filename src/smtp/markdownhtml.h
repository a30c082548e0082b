#pragma once

#include "smtp/htmltemplate.h"

#include <QString>
#include <QStringList>

// The HTML version of a message typed as Markdown: CommonMark, rendered by
// cmark. HTML typed in the text never passes through; links and pictures
// whose scheme runs code or smuggles content (javascript:, vbscript:,
// data:) are refused.
namespace MarkdownHtml {

struct Rendered
{
    // The whole document: our own small page (UTF-8, a readable width and
    // font in inline styles, since many mail programs drop <style>) around
    // the rendered text. With placeholders, each is a slot: rendered as an
    // opaque token, its value goes in per address, escaped for where it
    // stands, so a value of Markdown syntax stays text.
    HtmlTemplate html;
    // Each reason the text cannot be sent as HTML, for the user: a refused
    // link, named, or the placeholders' problem. Empty when it can.
    QStringList problems;
};

Rendered render(const QString &markdown, bool placeholders);

// Our page around a body of HTML (the rendered text).
QString documentStart();
QString documentEnd();

} // namespace MarkdownHtml
