#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "smtp/mimeparts.h"

#include <memory>

// Builds what goes on the wire for one message: the commands and the message
// text, as 7-bit data (no server is asked for 8BITMIME).
namespace SmtpMessage {

// The name this program gives itself in HELO. Servers refuse a bare
// "localhost", so it carries a dot.
inline QByteArray heloDomain() { return QByteArrayLiteral("quillora.localdomain"); }

// Commands are at most this long with their CR LF (RFC 5321, 4.5.3.1.4).
constexpr int kMaxCommandLength = 512;

// An address as it may go into a command or a header: no control character,
// no angle bracket, an ASCII local part; a non-ASCII domain becomes its ASCII
// (IDNA) form; spaces around it are left out. Returns false with the reason
// when the address cannot be sent.
bool encodeAddress(const QString &typed, QByteArray *encoded, QString *whyNot);

QByteArray heloCommand();
QByteArray mailFromCommand(const QByteArray &encodedSender);
QByteArray rcptToCommand(const QByteArray &encodedRecipient);
// RFC 3461's xtext: '+', '=' and what lies outside 33..126 as "+HH".
QByteArray xtext(const QByteArray &text);
// The same commands asking for delivery status notifications (RFC 3461):
// "RET=HDRS ENVID=<xtext>" on MAIL FROM, "NOTIFY=FAILURE,DELAY
// ORCPT=rfc822;<xtext>" on RCPT TO. A parameter that would take the command
// past kMaxCommandLength is left out: the message still goes, and a notice
// is matched by the parameters that remain or by the Message-ID.
QByteArray mailFromCommand(const QByteArray &encodedSender, const QByteArray &envelopeId);
QByteArray rcptToWithNotifyCommand(const QByteArray &encodedRecipient);
// MAIL FROM with the message's size (RFC 1870, "SIZE=<octets>"; none when
// size is negative) and, with an envelope id, the notice parameters as
// above; these are left out first where the command would be too long.
QByteArray mailFromCommand(const QByteArray &encodedSender, const QByteArray &envelopeId,
                           qint64 size);
QByteArray dataCommand();
QByteArray quitCommand();
QByteArray rsetCommand();
// "BDAT <size> LAST": the whole message in one chunk (RFC 3030).
QByteArray bdatLastCommand(qsizetype size);
QByteArray ehloCommand();
QByteArray startTlsCommand();
// The sign-in commands carry the password: they go on the wire and nowhere else.
QByteArray authPlainCommand(const QString &userName, const QString &password);
QByteArray authLoginCommand();
// A line of a LOGIN exchange: the text in base64.
QByteArray base64Line(const QString &text);

struct Content
{
    QString senderName;
    QByteArray sender;    // encoded with encodeAddress
    QByteArray recipient; // encoded with encodeAddress
    QString subject;
    QString body;
    QDateTime date;       // local time with its offset
    QByteArray uniquePart; // left of the "@" in the Message-ID
    // Each empty for none, and then the message is what it was without them.
    QByteArray unsubscribeAddress; // encoded with encodeAddress
    QString unsubscribeLink;       // https; "{email}" stands for the recipient
    QByteArray replyTo;            // encoded with encodeAddress
    bool unsubscribeLine = false;  // the body ends with the link, or the address
    // The mailto's subject "unsubscribe TOKEN" in place of "unsubscribe";
    // empty for none.
    QByteArray unsubscribeToken;
    // Beyond the plain text, each empty for none; with all of them empty the
    // message is byte for byte the plain one. The HTML version (a whole
    // document, filled for this recipient) makes the text and it a
    // multipart/alternative, the text first; pictures go with the HTML as
    // multipart/related, attachments in a multipart/mixed around it all.
    QString html;
    std::shared_ptr<const MimeParts::Files> files;
    // "List-Id: name <id>" (RFC 2919); none while the id is empty.
    QString listName;
    QByteArray listId;
};

// Header lines are at most this long without their CR LF (RFC 5322, 2.1.1);
// one is folded to 78 where it can be.
constexpr int kMaxHeaderLine = 998;
constexpr int kFoldedHeaderLine = 78;

// The URIs of List-Unsubscribe (RFC 2369): a mail to the address with the
// subject given, "unsubscribe" unless a token goes with it (RFC 6068), and
// the link with the recipient's address filled in, percent-encoded.
// Whatever the values hold, the URIs hold only printable ASCII, so they
// never break a header line.
QByteArray unsubscribeMailto(const QByteArray &encodedAddress,
                             const QByteArray &subject = QByteArrayLiteral("unsubscribe"));
QByteArray unsubscribeLinkFor(const QString &linkTemplate, const QByteArray &encodedRecipient);
// "List-Unsubscribe: <uri>, <uri>", folded between the URIs when it is
// longer than 78 characters; each URI stays whole. The caller keeps each URI
// within its line's 998 octets (SmtpConversation refuses a longer one).
QByteArray listUnsubscribeField(const QList<QByteArray> &uris);

// The message options every message carries: the unsubscribe address, the
// unsubscribe link ("{email}" for the recipient), the Reply-To address and
// the unsubscribe line at the end. Empty when each can go into its header as
// it is, else what is wrong and what to do, for the user. The one rule: the
// Message Options window's OK, the check before Send Mail and the
// conversation all go by it. A line break is never taken: it would let a
// value add headers of its own.
QString whyOptionsUnusable(const QString &unsubscribeAddress, const QString &unsubscribeLink,
                           const QString &replyTo, bool unsubscribeLine);
constexpr int kMaxLinkLength = 400;

// The List-Id a list name makes with the sender's domain: the name's
// letters and digits in lower case, joined by "-", then "." and the domain,
// e.g. "club-news.example.org"; empty for a name with none of them.
QByteArray listIdFor(const QString &listName, const QByteArray &senderDomain);
// Empty when the name and id can go into List-Id as they are; else what is
// wrong and what to do, for the user. Both empty is no List-Id.
QString whyListIdUnusable(const QString &listName, const QString &listId);

// What a reader's program shows of the message these contents make: the
// header values decoded, the body with its unsubscribe line, LF line ends.
struct ReaderView
{
    QString from;
    QString to;
    QString replyTo;
    QString listUnsubscribe;
    QString subject;
    QString body;
};
ReaderView readerView(const Content &content);

// The message text as DATA sends it: header lines, an empty line, the body
// with CR LF line ends and dots doubled at line starts, then "." CR LF.
QByteArray buildMessage(const Content &content);
// The same message as BDAT sends it: the text as it is, no dot doubled and
// no final "." line.
QByteArray buildChunk(const Content &content);
// Either of them (dotted: as DATA sends it) into message, whose room is used
// again where nothing else holds it: a broadcast of a large message then
// keeps one buffer, not a new one per message.
void buildInto(const Content &content, bool dotted, QByteArray *message);

// A fresh value for Content::uniquePart.
QByteArray newUniquePart();

// Header helpers, exposed for tests. encodeHeaderText keeps ASCII that fits
// the line as it is, unless it holds what a reader would take for an
// encoded-word; encodedWords always encodes (text without line breaks).
// firstLineUsed: the characters before the text on its first line.
QByteArray encodeHeaderText(const QString &text, int firstLineUsed);
QByteArray encodedWords(const QString &flat, int firstLineUsed);
QByteArray formatDate(const QDateTime &date);

} // namespace SmtpMessage
