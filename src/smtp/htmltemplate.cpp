#include "smtp/htmltemplate.h"

HtmlTemplate HtmlTemplate::fromHtml(const QString &html, bool)
{
    HtmlTemplate t;
    t.appendHtml(html);
    return t;
}

void HtmlTemplate::appendHtml(const QString &html)
{
    m_pieces.append({html, -1});
}

void HtmlTemplate::appendSlot(const Placeholders::Part &placeholder, Context context)
{
    m_slots.append({placeholder, context});
    m_pieces.append({QString(), int(m_slots.size() - 1)});
}

bool HtmlTemplate::hasSlots() const { return !m_slots.isEmpty(); }
QStringList HtmlTemplate::fieldsUsed() const { return {}; }

QString HtmlTemplate::fill(const QString &, const QHash<QString, QString> &, QStringList *) const
{
    return text();
}

QString HtmlTemplate::text() const
{
    QString out;
    for (const Piece &piece : m_pieces)
        out += piece.slot < 0 ? piece.html : m_slots.at(piece.slot).placeholder.text;
    return out;
}

QString HtmlTemplate::escaped(const QString &text) { return text.toHtmlEscaped(); }
