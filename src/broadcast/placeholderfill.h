#pragma once

#include "smtp/htmltemplate.h"
#include "smtp/placeholders.h"
#include "smtp/smtpconversation.h"
#include "store/addressfields.h"
#include "store/connectionsettings.h"

#include <QString>
#include <QStringList>

// Fills one address's fields into a delivery's subject, body, Reply-To and
// unsubscribe link. Each text is parsed once for as long as it stays the
// same: a broadcast fills thousands of messages from the same few texts.
class PlaceholderFill
{
public:
    // With placeholders on: whether the Reply-To and the link can be
    // templates at all, and then whether they make a usable header where an
    // address has none of their fields (the message builder's rule; a
    // placeholder alone may fill any address). Empty when they can, else
    // what is wrong and what to do, for the user.
    static QString whyOptionsUnusable(const MessageSettings &options);

    // The delivery's texts filled from the fields of fieldsOf (its values,
    // by name key), and its HTML version from html when given. Empty when it
    // can go, else the line to log: a text is not a template, or the filled
    // Reply-To or link cannot be a header.
    QString apply(SmtpDelivery *delivery, const QString &fieldsOf, const FieldValues &values,
                  QStringList *missing = nullptr, const HtmlTemplate *html = nullptr);

private:
    struct Parsed
    {
        bool known = false;
        QString text;
        Placeholders::Template parsed;
    };
    static const Placeholders::Template &parsed(Parsed *slot, const QString &text);

    Parsed m_subject;
    Parsed m_body;
    Parsed m_replyTo;
    Parsed m_link;
};
