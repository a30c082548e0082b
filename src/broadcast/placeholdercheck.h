#pragma once

#include "smtp/htmltemplate.h"
#include "smtp/placeholders.h"
#include "store/addressarray.h"
#include "store/addressfields.h"
#include "store/connectionsettings.h"

#include <QHash>
#include <QString>
#include <QStringList>

// Before anything is sent with placeholders on: whether the message and the
// options' templates can be filled in from the list at all, and which
// addresses would get a message short of a value or with a header that
// cannot go out. Pure: texts and fields in, lines and addresses out.
class PlaceholderCheck
{
public:
    PlaceholderCheck(const QString &subject, const QString &body, const MessageSettings &options);
    // The HTML version's placeholders, checked as the texts' are.
    void addHtml(const HtmlTemplate &html);

    // Empty when every template parses and each placeholder names a field of
    // the list (fieldNames as the store gives them); else the log line that
    // stops the send.
    QString whyNotFillable(const QStringList &fieldNames) const;
    // The name keys the templates use: the fields to read for each address.
    QStringList nameKeys() const { return m_nameKeys; }

    // The addresses a message would reach short of a value (no fallback
    // given), and those whose filled Reply-To or link could not go out; each
    // address once, in the list's order.
    struct Findings
    {
        QStringList missing;
        QStringList unusable;
        QStringList missingFields; // as typed, each once, in braces
        // By the address's match key: why it would be skipped.
        QHash<QString, QString> missingReasons;
        QHash<QString, QString> unusableReasons;

        bool isEmpty() const { return missing.isEmpty() && unusable.isEmpty(); }
    };
    // fields: by the address's match key, at least the fields of nameKeys().
    Findings check(const AddressArray &addresses, const QHash<QString, FieldValues> &fields) const;

    enum class Answer { SendEmpty, Skip, Cancel };
    // The question for those findings, its answers in button order, and the
    // answer an index of them (or -1, closed) stands for.
    static QString question(const Findings &findings);
    static QStringList answers(const Findings &findings);
    static Answer answerAt(const Findings &findings, int index);
    // The addresses the walk skips after that answer, with their reasons.
    static QHash<QString, QString> skips(const Findings &findings, Answer answer);

private:
    struct Checked
    {
        QString what; // as the log line names it
        Placeholders::Template parsed;
    };
    void noteFields(const Placeholders::Template &parsed);

    MessageSettings m_options;
    QList<Checked> m_templates; // subject, body, Reply-To, link, the HTML version
    QStringList m_nameKeys;
    QStringList m_fieldsAsTyped; // each key's name as first typed
    // The name keys used somewhere without a fallback.
    QStringList m_keysWithoutFallback;
    // Which of m_templates are the Reply-To and the link, when they hold
    // placeholders; -1 when not.
    int m_replyToAt = -1;
    int m_linkAt = -1;
};
