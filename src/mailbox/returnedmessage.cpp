/*
 * Sorts one raw mail into a delivery report, a complaint, an automatic reply, an unsubscribe
 * request or something else, and ties reports to a delivery through the Message-ID they return.
 * ReturnedMessage::read parses the mail, fills in the sender, subject and recipients first, since
 * the later tests rely on them, and then tries the kinds in a fixed order. Each reader collects
 * Message-IDs and hands them to matchOf with the caller's secret; a report gets a delivery only if
 * exactly one valid delivery comes out. The part pointers passed around are borrowed from the
 * parsed message, which read keeps alive until it returns.
 */
#include "mailbox/gmimesupport.h"

#include "mailbox/returnedmessage.h"

#include <QRegularExpression>

using GMimeSupport::parseMessage;
using GMimeSupport::Ref;

namespace {

// Bounds on what one message may give, whatever it holds: for the check's
// window and so that a hostile message costs no more than a plain one.
constexpr int kMaxDisplay = 200;
constexpr int kMaxSubject = 300;
constexpr int kMaxAddresses = 50;
constexpr int kMaxRecipients = 100;
constexpr int kMaxDiagnostic = 1000;
// The same 998 stands in readPlainBounce's Message-ID pattern; change both together.
constexpr int kMaxMessageId = 998;
// Bounds for leavesOf: multiparts nested eight levels down are dropped unopened, and kMaxParts
// counts the multiparts visited as well as the leaves.
constexpr int kMaxDepth = 8;
constexpr int kMaxParts = 200;
// Counts bytes where contentOf cuts a part and UTF-16 units where textOf joins them.
constexpr qsizetype kMaxText = 256 * 1024;

// These texts end up in ReturnedMessage::why; matchOf picks among the first three, and only
// readPlainBounce uses the last.
const QString kNoMessageOfOurs = QStringLiteral("The report names no message of ours");
const QString kCheckFailed =
    QStringLiteral("The report's Message-ID is not one of ours (its check failed)");
const QString kSeveralOfOurs = QStringLiteral("The report names more than one message of ours");
const QString kNoSingleRecipient = QStringLiteral("The report does not name exactly one recipient");

// What a reader may be shown: no control characters, at most max characters
// (a surrogate pair is never split).
QString bounded(const QString &text, int max)
{
    QString out;
    out.reserve(qMin(text.size(), qsizetype(max)));
    // Control characters become spaces before the final simplified(), so "a\r\nb" comes out as "a
    // b" and no line break survives. The limit applies before runs of spaces collapse, so the
    // result can be shorter than max even when text was cut.
    for (const QChar c : text) {
        if (out.size() >= max)
            break;
        const char16_t u = c.unicode();
        out.append(u < 0x20 || (u >= 0x7F && u <= 0x9F) ? QChar(u' ') : c);
    }
    // A high surrogate at the end has lost its other half to the cut.
    if (!out.isEmpty() && out.back().isHighSurrogate())
        out.chop(1);
    return out.simplified();
}

// GMime answers null for a header or name that is missing; turning that into a null QString spares
// the callers a check of their own.
QString utf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

bool hasType(GMimeObject *object, const char *type, const char *subtype)
{
    GMimeContentType *contentType = g_mime_object_get_content_type(object);
    return contentType && g_mime_content_type_is_type(contentType, type, subtype);
}

// A missing header and an empty one look the same here; isAutoReply asks GMime directly where mere
// presence counts.
QString header(GMimeObject *object, const char *name)
{
    return utf8(g_mime_object_get_header(object, name));
}

// A leaf part's content, its transfer encoding undone, at most kMaxText bytes.
QByteArray contentOf(GMimeObject *object)
{
    if (!GMIME_IS_PART(object))
        return {};
    GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (!wrapper)
        return {};
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    // The array still belongs to the stream, so the bytes are copied into the result before the
    // stream goes out of scope.
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (!array)
        return {};
    return QByteArray(reinterpret_cast<const char *>(array->data),
                      qsizetype(qMin<guint>(array->len, guint(kMaxText))));
}

// The children of a multipart, at most kMaxParts.
QVector<GMimeObject *> childrenOf(GMimeObject *object)
{
    QVector<GMimeObject *> children;
    if (!GMIME_IS_MULTIPART(object))
        return children;
    GMimeMultipart *multipart = GMIME_MULTIPART(object);
    const int count = qMin(g_mime_multipart_get_count(multipart), kMaxParts);
    for (int i = 0; i < count; ++i) {
        if (GMimeObject *child = g_mime_multipart_get_part(multipart, i))
            children.append(child);
    }
    return children;
}

// Every part under the top one, multiparts opened, a returned message not:
// what it holds is not this message's own.
QVector<GMimeObject *> leavesOf(GMimeObject *top)
{
    QVector<GMimeObject *> leaves;
    // A list of work instead of recursion, each entry with its depth, so deep nesting cannot use
    // up the stack. A null top passes both type tests below and gives no leaves.
    QVector<std::pair<GMimeObject *, int>> pending{{top, 0}};
    int seen = 0;
    while (!pending.isEmpty() && seen < kMaxParts) {
        const auto [object, depth] = pending.takeFirst();
        ++seen;
        if (GMIME_IS_MULTIPART(object)) {
            if (depth < kMaxDepth) {
                const QVector<GMimeObject *> children = childrenOf(object);
                // Prepending from last to first keeps document order: children A, B, C go in as C,
                // B, A, so A is taken next, before whatever followed the multipart.
                for (qsizetype i = children.size(); i-- > 0;)
                    pending.prepend({children[i], depth + 1});
            }
        } else if (object) {
            leaves.append(object);
        }
    }
    return leaves;
}

QString firstMailbox(InternetAddressList *list, QString *display = nullptr)
{
    if (!list)
        return {};
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(address))
            continue;
        const QString addr = utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
        if (display) {
            const QString name = utf8(internet_address_get_name(address)).simplified();
            *display = name.isEmpty() ? addr : name + QLatin1String(" <") + addr + QLatin1Char('>');
        }
        return addr;
    }
    return {};
}

// Adds to what out already holds, and the limit is on the whole list: read calls it for To and
// then Cc, so 45 To addresses leave room for five from Cc.
void appendMailboxes(InternetAddressList *list, QStringList *out)
{
    if (!list)
        return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count && out->size() < kMaxAddresses; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out->append(bounded(
                utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))),
                kMaxDisplay));
        }
    }
}

// GMime gives the ID without its angle brackets, while IDs picked out of plain text keep theirs;
// matchOf has to take both forms.
QByteArray messageIdOf(GMimeMessage *message)
{
    const char *id = message ? g_mime_message_get_message_id(message) : nullptr;
    return id ? QByteArray(id).left(kMaxMessageId) : QByteArray();
}

// What a report returns of the message it is about: its headers, either as
// a message/rfc822 part or as a text/rfc822-headers part.
struct ReturnedHeaders
{
    // Says that headers were returned at all; messageId and to may still be empty.
    bool present = false;
    QByteArray messageId;
    QString to;
};

// Takes any part and leaves present false for one that returns nothing, so callers can try it on
// each part without checking the type first.
ReturnedHeaders returnedHeadersOf(GMimeObject *object)
{
    ReturnedHeaders found;
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!message)
            return found;
        found.present = true;
        found.messageId = messageIdOf(message);
        found.to = firstMailbox(g_mime_message_get_to(message));
    } else if (hasType(object, "text", "rfc822-headers") || hasType(object, "message", "global-headers")) {
        // A headers-only part is text to GMime, so its content is parsed again as a message of its
        // own. That message ends with this block, which is why the values are copied out here.
        Ref<GMimeMessage> message = parseMessage(contentOf(object));
        if (!message.get())
            return found;
        found.present = true;
        found.messageId = messageIdOf(message.get());
        found.to = firstMailbox(g_mime_message_get_to(message.get()));
    }
    return found;
}

// The header-like groups of a machine-readable report part (RFC 3464's
// per-message and per-recipient fields, RFC 5965's one group), each read
// with GMime's header parser; the names as they came.
using Fields = QVector<std::pair<QByteArray, QString>>;

QVector<Fields> fieldGroupsOf(const QByteArray &content)
{
    QByteArray text = content;
    // With CRLF reduced to LF, one search for "\n\n" finds the blank line between groups whichever
    // ending the report uses.
    text.replace("\r\n", "\n");
    QVector<Fields> groups;
    // The comparison is <= so that kMaxRecipients recipient groups still fit after the per-message
    // group that a delivery status starts with.
    for (qsizetype from = 0; from < text.size() && groups.size() <= kMaxRecipients;) {
        qsizetype end = text.indexOf("\n\n", from);
        if (end < 0)
            end = text.size();
        const QByteArray group = text.mid(from, end - from);
        from = end + 2;
        if (group.trimmed().isEmpty())
            continue;
        // The blank line cut off above is put back so that the parser sees a complete header
        // block.
        Ref<GMimeMessage> parsed = parseMessage(group + "\n\n");
        if (!parsed.get())
            continue;
        GMimeHeaderList *list = g_mime_object_get_header_list(GMIME_OBJECT(parsed.get()));
        Fields fields;
        const int count = list ? qMin(g_mime_header_list_get_count(list), 64) : 0;
        for (int i = 0; i < count; ++i) {
            GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
            fields.append({QByteArray(g_mime_header_get_name(h)), utf8(g_mime_header_get_value(h))});
        }
        groups.append(fields);
    }
    return groups;
}

// The first field of that name wins, in any letter case. An absent field gives the same empty
// string as an empty one, which is what lets readDeliveryStatus fall back from Final-Recipient to
// Original-Recipient.
QString field(const Fields &fields, const char *name)
{
    for (const auto &[fieldName, value] : fields) {
        if (fieldName.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// "rfc822; <Ann@Example.org>" → "Ann@Example.org"
QString bareAddress(QString value)
{
    const qsizetype semicolon = value.indexOf(QLatin1Char(';'));
    if (semicolon >= 0)
        value = value.mid(semicolon + 1);
    value = value.trimmed();
    if (value.startsWith(QLatin1Char('<')) && value.endsWith(QLatin1Char('>')))
        value = value.mid(1, value.size() - 2).trimmed();
    return bounded(value, kMaxDisplay);
}

QString statusIn(const QString &text)
{
    static const QRegularExpression status(
        QStringLiteral("(?<![0-9.])([245]\\.[0-9]{1,3}\\.[0-9]{1,3})(?![0-9]|\\.[0-9])"));
    return status.match(text).captured(1);
}

// A Message-ID of ours or why not: exactly one valid delivery among those
// the report returns.
struct Match
{
    // After matchOf exactly one of the two is filled: a delivery with why empty, or no delivery
    // and a reason.
    std::optional<ReturnTokens::Delivery> delivery;
    QString why;
};

Match matchOf(const QByteArrayList &messageIds, const QByteArray &secret)
{
    Match match;
    bool looksOurs = false;
    for (const QByteArray &id : messageIds) {
        const std::optional<ReturnTokens::Delivery> delivery = ReturnTokens::deliveryOf(secret, id);
        if (!delivery) {
            // The prefix only chooses the wording of the refusal: an ID that looks like ours but
            // fails its check gives kCheckFailed, any other kNoMessageOfOurs. If another ID is
            // valid, the failed one is ignored.
            looksOurs = looksOurs || id.trimmed().startsWith("qr1.") || id.trimmed().startsWith("<qr1.");
            continue;
        }
        // The same delivery named twice is no conflict, as when a bounce both attaches the message
        // and quotes its headers. Two different ones end the search, because nothing tells which
        // one the report is about.
        if (match.delivery && !(*match.delivery == *delivery)) {
            match.delivery.reset();
            match.why = kSeveralOfOurs;
            return match;
        }
        match.delivery = delivery;
    }
    if (!match.delivery)
        match.why = looksOurs ? kCheckFailed : kNoMessageOfOurs;
    return match;
}

// Fills recipients from the first status part and takes the Message-ID from the first part that
// returns headers, then decides the kind. The parts may come in any order, since the decision
// waits until all have been seen.
void readDeliveryStatus(GMimeObject *report, const QByteArray &secret, ReturnedMessage *out)
{
    QByteArrayList ids;
    bool statusSeen = false;
    for (GMimeObject *part : childrenOf(report)) {
        if (!statusSeen
            && (hasType(part, "message", "delivery-status")
                || hasType(part, "message", "global-delivery-status"))) {
            statusSeen = true;
            for (const Fields &group : fieldGroupsOf(contentOf(part))) {
                QString address = field(group, "Final-Recipient");
                if (address.isEmpty())
                    address = field(group, "Original-Recipient");
                // The per-message group names no recipient and drops out here, as does any
                // recipient past the limit.
                if (address.isEmpty() || out->recipients.size() >= kMaxRecipients)
                    continue;
                ReturnedRecipient recipient;
                recipient.address = bareAddress(address);
                recipient.action = bounded(field(group, "Action"), 40).toLower();
                recipient.status = statusIn(field(group, "Status"));
                QString diagnostic = field(group, "Diagnostic-Code");
                // Drops the type before the text: "smtp; 550 5.1.1 User unknown" becomes "550
                // 5.1.1 User unknown".
                const qsizetype semicolon = diagnostic.indexOf(QLatin1Char(';'));
                if (semicolon >= 0)
                    diagnostic = diagnostic.mid(semicolon + 1);
                recipient.diagnostic = bounded(diagnostic, kMaxDiagnostic);
                out->recipients.append(recipient);
            }
            continue;
        }
        const ReturnedHeaders returned = returnedHeadersOf(part);
        // Only the first returned headers count, even if they hold no Message-ID; a later part
        // cannot stand in for them.
        if (returned.present && ids.isEmpty())
            ids.append(returned.messageId);
    }
    // An unrecognised report names no delivery, so that nothing acts on it.
    const Match match = matchOf(ids, secret);
    // The recipients read above stay in out even when the report is not recognised, so kind has to
    // be looked at before they are used. The delivery is set only in the last branch.
    if (!match.delivery) {
        out->kind = ReturnedMessage::Kind::Unrecognised;
        out->why = match.why;
    } else if (out->recipients.isEmpty()) {
        out->kind = ReturnedMessage::Kind::Unrecognised;
        out->why = QStringLiteral("The report names no recipient");
    } else {
        out->kind = ReturnedMessage::Kind::DeliveryReport;
        out->delivery = match.delivery;
    }
}

// Works as readDeliveryStatus does, but for a single complaint: only the first group of the
// feedback part is read, and an unknown address does not keep the complaint from being recognised.
void readFeedbackReport(GMimeObject *report, const QByteArray &secret, ReturnedMessage *out)
{
    QByteArrayList ids;
    QString returnedTo;
    bool feedbackSeen = false;
    for (GMimeObject *part : childrenOf(report)) {
        if (!feedbackSeen && hasType(part, "message", "feedback-report")) {
            feedbackSeen = true;
            const QVector<Fields> groups = fieldGroupsOf(contentOf(part));
            if (!groups.isEmpty()) {
                out->feedbackType = bounded(field(groups[0], "Feedback-Type"), 40).toLower();
                out->complainedAddress = bareAddress(field(groups[0], "Original-Rcpt-To"));
            }
            continue;
        }
        const ReturnedHeaders returned = returnedHeadersOf(part);
        if (returned.present && ids.isEmpty()) {
            ids.append(returned.messageId);
            returnedTo = bounded(returned.to, kMaxDisplay);
        }
    }
    // A feedback report may leave out who complained; the first To address of the returned message
    // then stands in. This waits until after the loop because the returned part may come on either
    // side of the feedback part.
    if (out->complainedAddress.isEmpty())
        out->complainedAddress = returnedTo;
    const Match match = matchOf(ids, secret);
    out->delivery = match.delivery;
    out->kind = match.delivery ? ReturnedMessage::Kind::Complaint : ReturnedMessage::Kind::Unrecognised;
    out->why = match.why;
}

bool startsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// A server's own bounce: sent by the mail system, or titled as one.
bool looksLikeBounce(GMimeMessage *message, const ReturnedMessage &read, const QString &text)
{
    // Relies on read having filled in from and subject already.
    const QString local = read.from.section(QLatin1Char('@'), 0, 0);
    if (local.compare(QLatin1String("mailer-daemon"), Qt::CaseInsensitive) == 0
        || local.compare(QLatin1String("postmaster"), Qt::CaseInsensitive) == 0)
        return true;
    if (startsWithAny(read.subject,
                      {"Undelivered Mail", "Delivery Status Notification", "Mail delivery failed",
                       "Undeliverable:", "Undeliverable mail", "Returned mail:", "failure notice",
                       "Delivery failure"}))
        return true;
    // An empty return path alone is also an auto-reply's (RFC 3834): only
    // with the words of the mail software.
    const QString returnPath = header(GMIME_OBJECT(message), "Return-Path").remove(QLatin1Char(' '));
    return returnPath == QLatin1String("<>")
        && (text.contains(QLatin1String("created automatically by mail delivery software"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("This is the qmail-send program"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("RESOLVER.ADR."), Qt::CaseInsensitive));
}

// Where the text of a bounce stops speaking of the failure and starts
// quoting the message: its marker line, else the header block that holds the
// first Message-ID line.
qsizetype quotedCopyStart(const QString &text)
{
    static const QRegularExpression marker(
        QStringLiteral("^.*(?:This is a copy of the message|Below this line is a copy of the message"
                       "|Original message headers:).*$"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch found = marker.match(text);
    if (found.hasMatch())
        return found.capturedStart();
    static const QRegularExpression messageIdLine(
        QStringLiteral("^message-id:"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    qsizetype start = messageIdLine.match(text).capturedStart();
    if (start < 0)
        return text.size();
    // Matches a header name with its colon, or an indented continuation of a folded header; a
    // blank line or ordinary prose matches neither.
    static const QRegularExpression headerLine(QStringLiteral("^(?:[!-9;-~]+:|[ \\t]+\\S)"));
    while (start > 0) {
        const qsizetype previous = text.lastIndexOf(QLatin1Char('\n'), start - 2) + 1;
        if (!headerLine.match(text.mid(previous, start - previous)).hasMatch())
            break;
        start = previous;
    }
    return start;
}

// Returns what the first group captured, so an expression passed in needs one.
QStringList matches(const QRegularExpression &expression, const QString &text)
{
    QStringList found;
    for (auto it = expression.globalMatch(text); it.hasNext() && found.size() <= kMaxAddresses;)
        found.append(it.next().captured(1));
    return found;
}

// The recipient the bounce names, in the form its software writes it; never
// a guess: any other count than one is none.
QStringList recipientsNamedIn(const QString &failure, const ReturnedMessage &read)
{
    QStringList found;
    if (failure.contains(QLatin1String("This is the qmail-send program"), Qt::CaseInsensitive)) {
        static const QRegularExpression qmail(QStringLiteral("^<([^<>\\s]+@[^<>\\s]+)>:[ \\t]*$"),
                                              QRegularExpression::MultilineOption);
        found = matches(qmail, failure);
    } else if (failure.contains(QLatin1String("created automatically by mail delivery software"),
                                Qt::CaseInsensitive)) {
        // Exim lists the addresses indented below a line ending in "failed:". Only text after that
        // line is searched, and without such a line no recipient is found.
        static const QRegularExpression failedLine(QStringLiteral("failed:[ \\t]*$"),
                                                   QRegularExpression::MultilineOption);
        static const QRegularExpression exim(QStringLiteral("^[ \\t]+<?([^<>\\s]+@[^<>\\s]+?)>?[ \\t]*$"),
                                             QRegularExpression::MultilineOption);
        const QRegularExpressionMatch after = failedLine.match(failure);
        if (after.hasMatch())
            found = matches(exim, failure.mid(after.capturedEnd()));
    } else {
        // For other software any address in the text is a candidate, so those known to be
        // something else are left out: the bounce's sender, its own To and Cc, and the mail
        // system's mailboxes.
        static const QRegularExpression any(
            QStringLiteral("([A-Za-z0-9._%+'=-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+)"));
        for (const QString &address : matches(any, failure)) {
            const QString local = address.section(QLatin1Char('@'), 0, 0);
            if (address.compare(read.from, Qt::CaseInsensitive) == 0
                || read.to.contains(address, Qt::CaseInsensitive)
                || local.compare(QLatin1String("mailer-daemon"), Qt::CaseInsensitive) == 0
                || local.compare(QLatin1String("postmaster"), Qt::CaseInsensitive) == 0)
                continue;
            found.append(address);
        }
    }
    // An address repeated in the text, even in different letter case, counts once; otherwise a
    // bounce naming its recipient twice would fail the test for exactly one. The first spelling is
    // kept.
    QStringList distinct;
    for (const QString &address : std::as_const(found)) {
        if (!distinct.contains(address, Qt::CaseInsensitive))
            distinct.append(address);
    }
    return distinct;
}

// Reads a bounce without machine-readable parts. It needs both a Message-ID that matchOf accepts
// and exactly one recipient in the failure text; if either is missing, why says which. out must
// already hold from, to and subject.
void readPlainBounce(GMimeMessage *message, const QString &text, const QByteArray &secret,
                     ReturnedMessage *out)
{
    QByteArrayList ids;
    for (GMimeObject *part : leavesOf(g_mime_message_get_mime_part(message))) {
        const ReturnedHeaders returned = returnedHeadersOf(part);
        if (returned.present)
            ids.append(returned.messageId);
    }
    // The optional group lets the ID stand on the line after its header name, as when a long
    // header is folded. The text is searched in full, since the ID is normally in the quoted copy.
    static const QRegularExpression messageIdLine(
        QStringLiteral("^message-id:[ \\t]*(?:\\r?\\n[ \\t]+)?(\\S{1,998})"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    for (const QString &id : matches(messageIdLine, text))
        ids.append(id.toLatin1());

    // Set first, so that both early returns leave the message unrecognised; only the end of the
    // function changes it.
    out->kind = ReturnedMessage::Kind::Unrecognised;
    const Match match = matchOf(ids, secret);
    if (!match.delivery) {
        out->why = match.why;
        return;
    }
    const QString failure = text.left(quotedCopyStart(text));
    const QStringList named = recipientsNamedIn(failure, *out);
    if (named.size() != 1) {
        out->why = kNoSingleRecipient;
        return;
    }
    ReturnedRecipient recipient;
    recipient.address = bounded(named.first(), kMaxDisplay);
    recipient.status = statusIn(failure);
    static const QRegularExpression notFound(
        QStringLiteral("RESOLVER\\.ADR\\.Recip(?:ient)?NotFound"), QRegularExpression::CaseInsensitiveOption);
    const qsizetype statusAt = recipient.status.isEmpty() ? -1 : failure.indexOf(recipient.status);
    const QRegularExpressionMatch resolver = notFound.match(failure);
    qsizetype lineAt = statusAt;
    // The resolver's own code for an unknown recipient counts as 5.1.1, but only where the text
    // gives no status number. It also marks the line that the diagnostic is taken from.
    if (recipient.status.isEmpty() && resolver.hasMatch()) {
        recipient.status = QStringLiteral("5.1.1");
        lineAt = resolver.capturedStart();
    }
    // The diagnostic is the whole line around that place, up to the end of the text if no line
    // break follows. With neither a status nor the resolver's code, lineAt stays -1 and the
    // diagnostic stays empty.
    if (lineAt >= 0) {
        const qsizetype begin = failure.lastIndexOf(QLatin1Char('\n'), lineAt) + 1;
        const qsizetype end = failure.indexOf(QLatin1Char('\n'), lineAt);
        recipient.diagnostic = bounded(failure.mid(begin, end < 0 ? -1 : end - begin), kMaxDiagnostic);
    }
    // A plain bounce has no Action field, so the action is worked out: status 4.4.1, a subject
    // with "delay" or the waiting phrase gives "delayed". Everything else gives "failed", an empty
    // status included.
    const bool delayed = recipient.status.startsWith(QLatin1Char('4'))
        || out->subject.contains(QLatin1String("delay"), Qt::CaseInsensitive)
        || failure.contains(QLatin1String("has not yet been delivered"), Qt::CaseInsensitive);
    recipient.action = delayed ? QStringLiteral("delayed") : QStringLiteral("failed");
    out->recipients.append(recipient);
    out->delivery = match.delivery;
    out->kind = ReturnedMessage::Kind::DeliveryReport;
    out->why.clear();
}

// RFC 3834's marks, and those of the responders that predate it.
bool isAutoReply(GMimeMessage *message, const QString &subject)
{
    GMimeObject *object = GMIME_OBJECT(message);
    // Cuts off parameters and a comment before comparing, so "auto-replied; x=y" is read as
    // "auto-replied" and "no (by hand)" as "no". Any value but "no" marks an automatic message.
    const QString autoSubmitted = header(object, "Auto-Submitted").section(QLatin1Char(';'), 0, 0)
                                      .section(QLatin1Char('('), 0, 0).trimmed();
    if (!autoSubmitted.isEmpty() && autoSubmitted.compare(QLatin1String("no"), Qt::CaseInsensitive) != 0)
        return true;
    // Here the header's presence is enough, whatever its value.
    if (g_mime_object_get_header(object, "X-Autoreply") || g_mime_object_get_header(object, "X-Autorespond"))
        return true;
    if (header(object, "Precedence").trimmed().compare(QLatin1String("auto_reply"), Qt::CaseInsensitive) == 0)
        return true;
    return startsWithAny(subject, {"Out of office", "Out of the office", "Automatic reply", "Auto:",
                                   "Autoreply", "Auto-reply", "Auto reply"});
}

// The text parts of the message itself, decoded, at most kMaxText.
QString textOf(GMimeMessage *message)
{
    QString text;
    for (GMimeObject *part : leavesOf(g_mime_message_get_mime_part(message))) {
        if (text.size() >= kMaxText)
            break;
        // The line break after each part keeps the last line of one from running into the first of
        // the next, which the patterns anchored at line starts depend on. Returned messages are
        // not opened, so their text is not included.
        if (hasType(part, "text", "plain"))
            text += QString::fromUtf8(contentOf(part)).left(kMaxText - text.size()) + QLatin1Char('\n');
    }
    // The bounce readers cut lines at '\n' alone, so a '\r' left here would end up in what they
    // compare.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

} // namespace

// The order of the tests matters, as a mail can fit several: reports come first for their
// structure, then bounces, then automatic replies, and unsubscribe requests last. A mail that
// cannot be parsed returns out as it was constructed.
ReturnedMessage ReturnedMessage::read(const QByteArray &raw, const QByteArray &secret)
{
    ReturnedMessage out;
    Ref<GMimeMessage> parsed = parseMessage(raw);
    GMimeMessage *message = parsed.get();
    if (!message)
        return out;

    // The call also writes fromDisplay, unbounded, which is why the next line cuts it.
    out.from = bounded(firstMailbox(g_mime_message_get_from(message), &out.fromDisplay), kMaxDisplay);
    out.fromDisplay = bounded(out.fromDisplay, kMaxDisplay);
    out.subject = bounded(utf8(g_mime_message_get_subject(message)), kMaxSubject);
    appendMailboxes(g_mime_message_get_to(message), &out.to);
    appendMailboxes(g_mime_message_get_cc(message), &out.to);
    out.messageId = messageIdOf(message);

    GMimeObject *body = g_mime_message_get_mime_part(message);
    // A report of another type, such as a read receipt, falls through to the tests below and is
    // judged by its text, sender and headers.
    if (body && hasType(body, "multipart", "report")) {
        const QString reportType =
            utf8(g_mime_object_get_content_type_parameter(body, "report-type")).trimmed();
        if (reportType.compare(QLatin1String("delivery-status"), Qt::CaseInsensitive) == 0
            || reportType.compare(QLatin1String("global-delivery-status"), Qt::CaseInsensitive) == 0) {
            readDeliveryStatus(body, secret, &out);
            return out;
        }
        if (reportType.compare(QLatin1String("feedback-report"), Qt::CaseInsensitive) == 0) {
            readFeedbackReport(body, secret, &out);
            return out;
        }
    }

    const QString text = textOf(message);
    // Before the auto-reply test, because a bounce often carries Auto-Submitted too and would
    // otherwise lose its delivery and recipient.
    if (looksLikeBounce(message, out, text)) {
        readPlainBounce(message, text, secret, &out);
        return out;
    }
    // Before the unsubscribe test, so that an automatic reply repeating a subject with a token in
    // it unsubscribes nobody.
    if (isAutoReply(message, out.subject)) {
        out.kind = Kind::AutoReply;
        return out;
    }
    // The subject must be the word alone after any reply or forward prefixes: "Re: AW:
    // unsubscribe" matches, "unsubscribe me" does not. Such a request has an empty
    // unsubscribeToken, and the sender's address is all that identifies it.
    static const QRegularExpression plainUnsubscribe(
        QStringLiteral("^\\s*(?:(?:re|aw|sv|fw|fwd)\\s*:\\s*)*unsubscribe\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QByteArray token = ReturnTokens::tokenInSubject(out.subject);
    if (!token.isEmpty() || plainUnsubscribe.match(out.subject).hasMatch()) {
        out.kind = Kind::UnsubscribeRequest;
        out.unsubscribeToken = token;
        return out;
    }
    out.kind = Kind::Other;
    return out;
}

// The statuses that say the address itself does not exist (RFC 3463, RFC
// 7505): 5.1.1 no such mailbox, 5.1.2 no such domain, 5.1.3 an address that
// cannot be one, 5.1.6 moved with no forwarding, 5.1.10 a domain that takes
// no mail. Not 5.1.0, which many servers send for any refusal of an address
// (policy, a blocked sender), nor 5.1.4/5.1.5/5.1.7-5.1.9, which speak of
// ambiguity, the sender or a relay: those only mark the address.
bool ReturnedMessage::saysAddressUnknown(const QString &status)
{
    static const QStringList unknown{QStringLiteral("5.1.1"), QStringLiteral("5.1.2"),
                                     QStringLiteral("5.1.3"), QStringLiteral("5.1.6"),
                                     QStringLiteral("5.1.10")};
    // Compares the whole status, not a prefix, so "5.1.12" does not pass for "5.1.1"; an empty
    // status gives false.
    return unknown.contains(status.trimmed());
}
