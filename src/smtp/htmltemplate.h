#pragma once

#include "smtp/placeholders.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// An HTML version with its placeholders kept apart until an address's
// values go in: pieces of HTML as they are and slots between them. A value
// never becomes markup: in text and in attributes it is HTML-escaped, in a
// link's or a picture's address (href, src) percent-encoded.
class HtmlTemplate
{
public:
    enum class Context { Text, Url };
    struct Slot
    {
        Placeholders::Part placeholder;
        Context context = Context::Text;
    };

    // A whole HTML text, an HTML file's. With placeholders, "{name}" and
    // the like in it become slots, each with the context it stands in;
    // without, braces are text.
    static HtmlTemplate fromHtml(const QString &html, bool placeholders);

    // For the Markdown renderer: the pieces in order.
    void appendHtml(const QString &html);
    void appendSlot(const Placeholders::Part &placeholder, Context context);

    // Set when the placeholders cannot be read (Placeholders::parse's
    // reason); the template is then empty.
    QString problem() const { return m_problem; }
    void setProblem(const QString &problem) { m_problem = problem; }
    bool isEmpty() const { return m_pieces.isEmpty(); }
    bool hasSlots() const;
    // The field names the slots use, as Placeholders::fieldsUsed gives them.
    QStringList fieldsUsed() const;

    // The HTML for one address (values by lower-case name, as
    // Placeholders::fill takes them); missing gets the fields used without
    // a value and without a fallback.
    QString fill(const QString &email, const QHash<QString, QString> &values,
                 QStringList *missing = nullptr) const;
    // The HTML with every slot as it was typed: what a template without
    // placeholders is.
    QString text() const;

    // "&amp;", "&lt;", "&gt;", "&quot;", "&#39;".
    static QString escaped(const QString &text);

private:
    struct Piece
    {
        QString html; // used when slot < 0
        int slot = -1;
    };
    QVector<Piece> m_pieces;
    QVector<Slot> m_slots;
    QVector<QString> m_keys; // each slot's field name folded, made once
    QString m_problem;
};
