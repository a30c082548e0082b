#include "smtp/markdownhtml.h"

#include "smtp/htmlfile.h"

#include <cmark.h>

#include <QByteArray>
#include <QVector>

#include <cstdlib>
#include <memory>

namespace MarkdownHtml {

namespace {

// Each placeholder stands in the Markdown as nonce, its number, nonce: lower
// case letters and digits, which cmark leaves as they are in text and in
// link destinations, and which no escape of cmark's (entities, upper-case
// percent-escapes) can make.
struct Tokens
{
    QString nonce;
    QVector<Placeholders::Part> parts; // by number

    QString token(int number) const { return nonce + QString::number(number) + nonce; }

    // Each token found in text, replaced by what replace gives for its part;
    // the rest passed to literal.
    template <typename Literal, typename Replace>
    void split(const QString &text, Literal literal, Replace replace) const
    {
        qsizetype from = 0;
        qsizetype at = nonce.isEmpty() ? -1 : text.indexOf(nonce);
        while (at >= 0) {
            qsizetype digits = at + nonce.size();
            qsizetype end = digits;
            while (end < text.size() && text.at(end).isDigit() && end - digits < 9)
                ++end;
            bool known = false;
            const int number = text.mid(digits, end - digits).toInt(&known);
            if (known && number >= 0 && number < parts.size()
                && text.mid(end, nonce.size()) == nonce) {
                literal(text.mid(from, at - from));
                replace(parts.at(number));
                from = end + nonce.size();
            } else {
                literal(text.mid(from, digits - from));
                from = digits;
            }
            at = text.indexOf(nonce, from);
        }
        literal(text.mid(from));
    }

    // As the user typed it, for a reason shown.
    QString typed(const QString &text) const
    {
        QString out;
        split(
            text, [&](const QString &t) { out += t; },
            [&](const Placeholders::Part &part) {
                out += QLatin1Char('{') + part.text
                    + (part.hasFallback ? QLatin1Char('|') + part.fallback : QString())
                    + QLatin1Char('}');
            });
        return out;
    }
};

// A nonce that occurs nowhere in the text but where the tokens stand.
QString sourceWithTokens(const Placeholders::Template &parsed, Tokens *tokens)
{
    quint32 seed = 0x2545F491u;
    for (int attempt = 0;; ++attempt) {
        QString nonce;
        for (int i = 0; i < 8 + attempt / 16; ++i) {
            seed = seed * 1664525u + 1013904223u;
            nonce += QChar(char16_t('a' + (seed >> 24) % 26));
        }
        tokens->nonce = nonce;
        tokens->parts.clear();
        QString source;
        for (const Placeholders::Part &part : parsed.parts) {
            if (part.isField) {
                source += tokens->token(int(tokens->parts.size()));
                tokens->parts.append(part);
            } else {
                source += part.text;
            }
        }
        if (source.count(nonce) == 2 * tokens->parts.size())
            return source;
    }
}

struct NodeFree
{
    void operator()(cmark_node *node) const { cmark_node_free(node); }
};

QString shown(const QString &address)
{
    constexpr qsizetype kShown = 60;
    QString s = address.size() > kShown ? address.left(kShown) + QStringLiteral("...") : address;
    for (QChar &c : s)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    return s;
}

// Whether a placeholder stands where a scheme would be: its value could
// then make one.
bool placeholderInScheme(const QString &url, const Tokens &tokens)
{
    if (tokens.nonce.isEmpty())
        return false;
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString before = url.left(colon);
    if (before.contains(QLatin1Char('/')) || before.contains(QLatin1Char('?'))
        || before.contains(QLatin1Char('#')))
        return false;
    return before.contains(tokens.nonce);
}

// HTML typed in the text goes as text: the reader sees what was typed, as
// in the plain version, and no markup of it reaches the message.
void htmlAsText(cmark_node *root)
{
    QVector<cmark_node *> raw;
    cmark_iter *iter = cmark_iter_new(root);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER
            && (cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE
                || cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK))
            raw.append(node);
    }
    cmark_iter_free(iter);
    for (cmark_node *node : std::as_const(raw)) {
        const char *literal = cmark_node_get_literal(node);
        QByteArray text = literal ? QByteArray(literal) : QByteArray();
        cmark_node *textNode = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node *replacement = textNode;
        if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            while (text.endsWith('\n'))
                text.chop(1);
            replacement = cmark_node_new(CMARK_NODE_PARAGRAPH);
            cmark_node_append_child(replacement, textNode);
        }
        cmark_node_set_literal(textNode, text.constData());
        cmark_node_replace(node, replacement);
        cmark_node_free(node);
    }
}

void checkAddresses(cmark_node *root, const Tokens &tokens, QStringList *problems)
{
    cmark_iter *iter = cmark_iter_new(root);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (event != CMARK_EVENT_ENTER || (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE))
            continue;
        const char *url = cmark_node_get_url(node);
        const QString address = QString::fromUtf8(url ? url : "");
        const QString what = type == CMARK_NODE_LINK ? QStringLiteral("link")
                                                     : QStringLiteral("picture");
        QString problem;
        if (!HtmlFile::refusedScheme(address).isEmpty())
            problem = QStringLiteral("The %1 \"%2\" cannot go in a message: links that run code "
                                     "or carry their content (javascript:, vbscript:, data:) are "
                                     "refused. Use an https link.")
                          .arg(what, shown(tokens.typed(address)));
        else if (placeholderInScheme(address, tokens))
            problem = QStringLiteral("The %1 \"%2\" has a placeholder before its \":\", where a "
                                     "value could make a link that runs code: put placeholders "
                                     "after \"https://\" only.")
                          .arg(what, shown(tokens.typed(address)));
        if (!problem.isEmpty() && !problems->contains(problem))
            problems->append(problem);
    }
    cmark_iter_free(iter);
}

} // namespace

Rendered render(const QString &markdown, bool placeholders)
{
    Rendered rendered;
    Tokens tokens;
    QString source = markdown;
    if (placeholders) {
        const Placeholders::Template parsed = Placeholders::parse(markdown);
        if (!parsed.problem.isEmpty()) {
            rendered.problems.append(parsed.problem);
            rendered.html.setProblem(parsed.problem);
            return rendered;
        }
        source = sourceWithTokens(parsed, &tokens);
    }

    const QByteArray utf8 = source.toUtf8();
    std::unique_ptr<cmark_node, NodeFree> root(
        cmark_parse_document(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT));
    htmlAsText(root.get());
    checkAddresses(root.get(), tokens, &rendered.problems);
    char *html = cmark_render_html(root.get(), CMARK_OPT_DEFAULT);
    const QString body = QString::fromUtf8(html);
    std::free(html);

    const QString document = documentStart() + body + documentEnd();
    if (!placeholders) {
        rendered.html.appendHtml(document);
        return rendered;
    }
    // Back to placeholders, every other brace doubled, so that the HTML
    // template finds each one and the context it stands in.
    QString withPlaceholders;
    withPlaceholders.reserve(document.size());
    tokens.split(
        document,
        [&](const QString &text) {
            for (const QChar c : text) {
                withPlaceholders += c;
                if (c == QLatin1Char('{') || c == QLatin1Char('}'))
                    withPlaceholders += c;
            }
        },
        [&](const Placeholders::Part &part) {
            withPlaceholders += QLatin1Char('{') + part.text
                + (part.hasFallback ? QLatin1Char('|') + part.fallback : QString())
                + QLatin1Char('}');
        });
    rendered.html = HtmlTemplate::fromHtml(withPlaceholders, true);
    // A placeholder where a scheme stands is named above already, as typed.
    if (!rendered.html.problem().isEmpty() && rendered.problems.isEmpty())
        rendered.problems.append(rendered.html.problem());
    return rendered;
}

QString documentStart()
{
    return QStringLiteral(
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"></head>\n"
        "<body>\n"
        "<div style=\"max-width:36em;margin:0 auto;padding:16px;"
        "font-family:-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;"
        "font-size:16px;line-height:1.5;color:#333333\">\n");
}

QString documentEnd() { return QStringLiteral("</div>\n</body>\n</html>\n"); }

} // namespace MarkdownHtml
