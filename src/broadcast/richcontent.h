#pragma once

#include "smtp/htmltemplate.h"
#include "smtp/mimeparts.h"
#include "store/connectionsettings.h"
#include "store/deliveryrecord.h"

#include <QString>
#include <QStringList>

#include <memory>

// What a broadcast's messages carry beyond the plain text: the HTML version
// (rendered from the typed Markdown, or an HTML file with its pictures
// embedded) and the attachments. Every file is read and encoded once, when
// the broadcast starts: a file changed or removed later changes nothing of
// what goes out.
class RichContent
{
public:
    // Empty when these settings make an HTML version of this typed text;
    // else every reason, one per line, for the user: a refused link, a
    // picture outside the HTML file's folder or not a picture, <script>
    // and the like, the file not readable, an empty text beside an HTML
    // file. The Message Options window's OK and the check before Send Mail
    // go by it.
    static QString whyHtmlUnusable(const MessageSettings &options, const QString &typedBody);

    // An empty one: a plain message.
    RichContent() = default;

    // Reads every file once. problem() says what failed, naming the file;
    // a message is then never sent without it.
    static RichContent prepare(const MessageSettings &options, const QStringList &attachments,
                               const QString &typedBody);
    // The same files as a recorded version names them, each checked
    // against its digest: problem() names each one gone or changed.
    static RichContent prepareRecorded(const VersionExtras &recorded, const QString &typedBody,
                                       bool fillPlaceholders);

    QString problem() const { return m_problem; }
    bool isPlain() const { return !hasHtml() && (!m_files || m_files->isEmpty()); }
    bool hasHtml() const { return m_htmlVersion != MessageSettings::HtmlVersion::None; }

    // The HTML version's template for this typed text (the Markdown is
    // rendered again only when the text changed since the last call).
    const HtmlTemplate &htmlFor(const QString &typedBody, bool fillPlaceholders) const;
    std::shared_ptr<const MimeParts::Files> files() const { return m_files; }
    // What the record keeps of this content.
    VersionExtras extras() const { return m_extras; }

    // The question before the usual one, when there are attachments, or the
    // message is over 10 MB, or its HTML part over 100 KB; empty for none.
    // messageSize: one message's bytes.
    QString question(qint64 messageSize, qint64 htmlSize) const;

private:
    struct Builder;

    QString m_problem;
    MessageSettings::HtmlVersion m_htmlVersion = MessageSettings::HtmlVersion::None;
    QString m_htmlFileText; // with its pictures' cid: in place
    std::shared_ptr<const MimeParts::Files> m_files;
    VersionExtras m_extras;
    mutable QString m_renderedFor;
    mutable bool m_renderedWithPlaceholders = false;
    mutable HtmlTemplate m_html;
};
