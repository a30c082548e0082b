// What comes back to the mailbox, read once: the kind of each message, the
// delivery it names only through a Message-ID whose MAC holds, and what a
// report says of its recipient. And the tokens that make that match.
#include "mailbox/returnedmessage.h"
#include "returnedfixtures.h"
#include "smtp/returntokens.h"

#include <QtTest>

using Kind = ReturnedMessage::Kind;

// Specialises a Qt template, so it has to stand outside the anonymous namespace below. It lets a
// Kind travel in a test data column and be printed by name of its type.
Q_DECLARE_METATYPE(ReturnedMessage::Kind)

namespace {

// Folds "no delivery" and a delivery's two numbers into one string, so a single QString column can
// hold either: {12, 3} becomes "12.3", and an absent delivery becomes a null string, which
// compares equal to an empty one.
QString deliveryText(const std::optional<ReturnTokens::Delivery> &delivery)
{
    return delivery ? QStringLiteral("%1.%2").arg(delivery->broadcast).arg(delivery->seq) : QString();
}

QByteArray fixture(const char *name)
{
    const QByteArray bytes = ReturnedFixtures::fixture(QString::fromLatin1(name));
    // A fixture that cannot be found must not pass for an empty message: rows expecting
    // Kind::Other and empty fields could then succeed without testing anything. The "0 bytes" row
    // therefore uses QByteArray() directly instead of coming through here.
    if (bytes.isEmpty())
        qFatal("no fixture %s", name);
    return bytes;
}

// The fixture cut just before the first occurrence of marker.
QByteArray cutBefore(const char *name, const QByteArray &marker)
{
    const QByteArray bytes = fixture(name);
    const qsizetype at = bytes.indexOf(marker);
    // A marker that no longer occurs, say after a fixture was edited, ends the whole run here,
    // since the row would otherwise test a message cut in some other place. The replace() calls in
    // the rows have no such check: text that is not found leaves the fixture as it was.
    if (at < 0)
        qFatal("no %s in %s", marker.constData(), name);
    return bytes.left(at);
}

} // namespace

// Each test slot is run once per row of the slot that has its name plus _data. There are no
// members and no init or cleanup, so a row depends on nothing but its own columns and the
// fixtures.
class TestReturnedMessage : public QObject
{
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void ownHeaders_data();
    void ownHeaders();
    void addressUnknown_data();
    void addressUnknown();
    void deliveryOf_data();
    void deliveryOf();
    void tokenInSubject_data();
    void tokenInSubject();
};

// Each row is one raw message and everything read() should make of it. The variants are made by
// editing or cutting a fixture in memory, so the strings passed to replace() and cutBefore() must
// stay exactly as they are in the fixture files, line ends included.
void TestReturnedMessage::classify_data()
{
    // A row has to give its values in this order and with these types. QTest turns a plain literal
    // into a QString, which suits the text columns, while raw, secret and token need a real
    // QByteArray, hence the explicit QByteArray() for "no token".
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("delivery"); // "broadcast.seq", empty for none
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("complained");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("why");

    const QByteArray secret = ReturnedFixtures::secret();
    const QString none;
    // The two reasons are kept apart: this one is expected where no returned Message-ID has our
    // form, the next where one has it but its MAC does not hold under the given secret.
    const QString noneOfOurs = "The report names no message of ours";
    const QString checkFailed = "The report's Message-ID is not one of ours (its check failed)";

    QTest::newRow("postfix: text/rfc822-headers")
        << fixture("postfix_dsn_headers") << secret << Kind::DeliveryReport << "12.3"
        << "bob@example.net" << "failed" << "5.1.1" << none << QByteArray() << none;
    QTest::newRow("sendmail: message/rfc822, address in brackets")
        << fixture("dsn_message_rfc822") << secret << Kind::DeliveryReport << "12.4"
        << "Carol@Example.com" << "failed" << "5.1.2" << none << QByteArray() << none;
    QTest::newRow("gmail: report inside related/alternative")
        << fixture("gmail_dsn_511") << secret << Kind::DeliveryReport << "12.8"
        << "gina@example.com" << "failed" << "5.1.1" << none << QByteArray() << none;
    QTest::newRow("delayed 4.4.7") << fixture("delayed_447") << secret << Kind::DeliveryReport
                                   << "12.9" << "hank@example.net" << "delayed" << "4.4.7" << none
                                   << QByteArray() << none;
    QTest::newRow("mailbox full 5.2.2") << fixture("mailbox_full_522") << secret
                                        << Kind::DeliveryReport << "12.10" << "ivy@example.net"
                                        << "failed" << "5.2.2" << none << QByteArray() << none;
    QTest::newRow("blocked as spam 5.7.1") << fixture("blocked_spam_571") << secret
                                           << Kind::DeliveryReport << "12.11" << "jack@example.net"
                                           << "failed" << "5.7.1" << none << QByteArray() << none;
    QTest::newRow("final recipient another address: both named")
        << fixture("dsn_other_final_recipient") << secret << Kind::DeliveryReport << "12.3"
        << "zed@example.net" << "failed" << "5.1.1" << none << QByteArray() << none;
    QTest::newRow("forged: made-up MAC") << fixture("forged_dsn_wrong_mac") << secret
                                         << Kind::Unrecognised << none << "bob@example.net"
                                         << "failed" << "5.1.1" << none << QByteArray() << checkFailed;
    // The same bytes as the first row, read with another key: the delivery is lost, but recipient,
    // action and status are still reported, since they come from the report and do not depend on
    // the MAC.
    QTest::newRow("under another data.mdb's secret")
        << fixture("postfix_dsn_headers") << QByteArray(32, 'x') << Kind::Unrecognised << none
        << "bob@example.net" << "failed" << "5.1.1" << none << QByteArray() << checkFailed;
    // The cut takes away the returned headers, and the replace puts a valid part for 12.3 into an
    // In-Reply-To of the report itself. Its MAC would hold, so the row fails if the reader looks
    // for the id anywhere but in the returned message.
    QTest::newRow("report without the returned headers: its own In-Reply-To does not count")
        << cutBefore("postfix_dsn_headers", "--4F1A22C0.1766736721/mx.example.net\r\nContent-Description: Undelivered Message Headers")
               .replace("Message-Id: <2026", "In-Reply-To: <" + ReturnTokens::messageIdPart(secret, {12, 3}) + "@example.org>\r\nMessage-Id: <2026")
        << secret << Kind::Unrecognised << none << "bob@example.net" << "failed" << "5.1.1" << none
        << QByteArray() << noneOfOurs;

    // The returned Message-ID is untouched and would still give 12.3. With both recipient fields
    // gone the delivery must be withheld all the same, as there is nobody the report could be
    // about.
    QTest::newRow("report of ours naming no recipient: no delivery either")
        << fixture("postfix_dsn_headers")
               .replace("Final-Recipient: rfc822; bob@example.net\r\n", "")
               .replace("Original-Recipient: rfc822;bob@example.net\r\n", "")
        << secret << Kind::Unrecognised << none << none << none << none << none << QByteArray()
        << "The report names no recipient";

    QTest::newRow("exim: failed: lines and the copy below")
        << fixture("exim_plain") << secret << Kind::DeliveryReport << "12.5" << "dave@example.com"
        << "failed" << "5.1.1" << none << QByteArray() << none;
    // With a second address listed under the first, neither is picked: the recipient stays empty
    // and so does the delivery, though the copy below still carries the id that gives 12.5 in the
    // row before.
    QTest::newRow("exim: two failed addresses name no one")
        << fixture("exim_plain").replace("  dave@example.com\r\n", "  dave@example.com\r\n  eve@example.com\r\n")
        << secret << Kind::Unrecognised << none << none << none << none << none << QByteArray()
        << "The report does not name exactly one recipient";
    QTest::newRow("exchange: RESOLVER.ADR.RecipNotFound")
        << fixture("exchange_recipnotfound") << secret << Kind::DeliveryReport << "12.6"
        << "erin@corp.example.com" << "failed" << "5.1.1" << none << QByteArray() << none;
    QTest::newRow("qmail: <addr>: lines, #5.1.1")
        << fixture("qmail_plain") << secret << Kind::DeliveryReport << "12.7" << "frank@example.net"
        << "failed" << "5.1.1" << none << QByteArray() << none;
    // The replacement text has no status code, so "delayed" has to be found without one and the
    // status stays empty. The next row does the same with a different Subject wording.
    QTest::newRow("exim: a delay warning")
        << fixture("exim_plain")
               .replace("Subject: Mail delivery failed: returning message to sender",
                        "Subject: Warning: message 1tQ2aa-0003Xs-2B delayed 24 hours")
               .replace("550 5.1.1 <dave@example.com>: Recipient address rejected: User unknown",
                        "Connection timed out")
        << secret << Kind::DeliveryReport << "12.5" << "dave@example.com" << "delayed" << none
        << none << QByteArray() << none;
    QTest::newRow("plain bounce titled (Delay), no status")
        << fixture("exim_plain")
               .replace("Subject: Mail delivery failed: returning message to sender",
                        "Subject: Delivery Status Notification (Delay)")
               .replace("550 5.1.1 <dave@example.com>: Recipient address rejected: User unknown",
                        "Connection timed out")
        << secret << Kind::DeliveryReport << "12.5" << "dave@example.com" << "delayed" << none
        << none << QByteArray() << none;
    // Only the start of the id is changed, so it no longer has our form. That gives noneOfOurs and
    // not checkFailed.
    QTest::newRow("qmail: copy without a Message-ID of ours")
        << fixture("qmail_plain").replace("Message-ID: <qr1.", "Message-ID: <other.") << secret
        << Kind::Unrecognised << none << none << none << none << none << QByteArray() << noneOfOurs;

    QTest::newRow("feedback report") << fixture("feedback_report") << secret << Kind::Complaint
                                     << "12.12" << none << none << none << "kim@example.net"
                                     << QByteArray() << none;
    QTest::newRow("feedback report without Original-Rcpt-To: the returned To")
        << fixture("feedback_report").replace("Original-Rcpt-To: <kim@example.net>\r\n", "")
        << secret << Kind::Complaint << "12.12" << none << none << none << "redacted@example.net"
        << QByteArray() << none;

    QTest::newRow("unsubscribe with a token, from another address")
        << fixture("unsubscribe_token_other_sender") << secret << Kind::UnsubscribeRequest << none
        << none << none << none << none << ReturnTokens::unsubscribeToken(secret, "lee@example.org")
        << none;
    QTest::newRow("plain unsubscribe") << fixture("unsubscribe_plain") << secret
                                       << Kind::UnsubscribeRequest << none << none << none << none
                                       << none << QByteArray() << none;
    QTest::newRow("out of office") << fixture("out_of_office") << secret << Kind::AutoReply << none
                                   << none << none << none << none << QByteArray() << none;
    // An automatic reply is recognised before its Subject is considered; otherwise this title
    // would make it an UnsubscribeRequest and someone merely on holiday would be taken off the
    // list.
    QTest::newRow("out of office titled unsubscribe is still one")
        << fixture("out_of_office").replace("Subject: Out of Office: Club news", "Subject: unsubscribe")
        << secret << Kind::AutoReply << none << none << none << none << none << QByteArray() << none;
    QTest::newRow("reply quoting unsubscribe in its body")
        << fixture("reply_quoting_unsubscribe") << secret << Kind::Other << none << none << none
        << none << none << QByteArray() << none;
    QTest::newRow("a forwarded DSN of ours is not one")
        << fixture("forwarded_dsn") << secret << Kind::Other << none << none << none << none << none
        << QByteArray() << none;

    // The outer bounce is cut where its returned message begins, and a whole report of ours is put
    // there instead, followed by the closing boundary. The id that gives 12.3 is now one level
    // deeper, inside the returned report, and must not be taken; the recipient is still the outer
    // one, Carol.
    QTest::newRow("a bounce returning a DSN of ours: the returned message is not ours")
        << cutBefore("dsn_message_rfc822", "Return-Path: <club@example.org>") + fixture("postfix_dsn_headers")
               + "\r\n--BAA01234.1766743200/relay.example.com--\r\n"
        << secret << Kind::Unrecognised << none << "Carol@Example.com" << "failed" << "5.1.2" << none
        << QByteArray() << noneOfOurs;

    QTest::newRow("line ends LF alone") << fixture("postfix_dsn_headers").replace("\r\n", "\n")
                                        << secret << Kind::DeliveryReport << "12.3"
                                        << "bob@example.net" << "failed" << "5.1.1" << none
                                        << QByteArray() << none;
    // A message cut short still counts if the returned Message-ID came through. The next row cuts
    // earlier, inside the status fields: the recipient is known there but no id is, so it remains
    // Unrecognised.
    QTest::newRow("cut after the returned Message-ID")
        << cutBefore("postfix_dsn_headers", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8")
        << secret << Kind::DeliveryReport << "12.3" << "bob@example.net" << "failed" << "5.1.1"
        << none << QByteArray() << none;
    QTest::newRow("cut inside the status fields")
        << cutBefore("postfix_dsn_headers", "Remote-MTA:") << secret << Kind::Unrecognised << none
        << "bob@example.net" << "failed" << "5.1.1" << none << QByteArray() << noneOfOurs;
    QTest::newRow("0 bytes") << QByteArray() << secret << Kind::Other << none << none << none
                             << none << none << QByteArray() << none;
    QByteArray garbage;
    // Fixed arithmetic instead of random bytes, so a failure can be repeated. It starts 13, 252,
    // and because 7919 is odd, each run of 256 bytes holds every byte value once, zero included;
    // 4096 bytes are 16 such runs.
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 7919 + 13) % 256));
    QTest::newRow("garbage bytes") << garbage << secret << Kind::Other << none << none << none
                                   << none << none << QByteArray() << none;
}

// Every output is compared in every row, the empty ones too, so a value that turns up in the wrong
// field is noticed. A failed comparison leaves the function, and the later ones are then not made
// for that row.
void TestReturnedMessage::classify()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, secret);

    const ReturnedMessage read = ReturnedMessage::read(raw, secret);

    QTEST(read.kind, "kind");
    QTEST(deliveryText(read.delivery), "delivery");
    QCOMPARE(read.recipients.size() > 1, false);
    // value(0) gives a default-made recipient when the list is empty, so rows without one compare
    // empty strings instead of reading past the end. The check above keeps a second recipient from
    // going unnoticed.
    const ReturnedRecipient recipient = read.recipients.value(0);
    QTEST(recipient.address, "recipient");
    QTEST(recipient.action, "action");
    QTEST(recipient.status, "status");
    QTEST(read.complainedAddress, "complained");
    QTEST(read.unsubscribeToken, "token");
    QTEST(read.why, "why");
}

void TestReturnedMessage::ownHeaders_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("fromDisplay");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<QString>("diagnostic");

    // The folded lines of the diagnostic are joined by single spaces, and the codes repeated at
    // the start of each reply line are kept as they came.
    QTest::newRow("a report: its own headers, the diagnostic unfolded")
        << fixture("gmail_dsn_511") << "mailer-daemon@googlemail.example"
        << "Mail Delivery Subsystem <mailer-daemon@googlemail.example>"
        << "Delivery Status Notification (Failure)" << QStringList{"club@example.org"}
        << QByteArray("abcdef.0123@mx.googlemail.example")
        << "550-5.1.1 The email account that you tried to reach does not exist. Please try "
           "550-5.1.1 double-checking the recipient's email address for typos or 550 5.1.1 "
           "unnecessary spaces. s1-20020a.123 - gsmtp";
    // The Cc is added by the replace. The addresses of both headers are expected in one list, To
    // before Cc, without their display names.
    QTest::newRow("encoded name, To and Cc")
        << fixture("unsubscribe_plain").replace("To: Club <unsubscribe@example.org>",
                                                "To: Club <unsubscribe@example.org>\r\nCc: x@example.org")
        << "mia@example.org" << "Mia Müller <mia@example.org>" << "UNSUBSCRIBE"
        << QStringList{"unsubscribe@example.org", "x@example.org"} << QByteArray("unsub-2@example.org")
        << QString();
    QTest::newRow("a plain bounce: the line of its status")
        << fixture("exchange_recipnotfound") << "postmaster@corp.example.com"
        << "postmaster@corp.example.com" << "Undeliverable: Club news"
        << QStringList{"club@example.org"} << QByteArray("ndr-0001@corp.example.com")
        << "Remote Server returned '550 RESOLVER.ADR.RecipNotFound; not found'";
    // The display text is cut at 200 characters, so only n's are left of it, while from still has
    // the whole address. In the subject the control character becomes a space: "a b" and 297 s's
    // make 300. The literal is split after \x01 because b is a hex digit and would be read as part
    // of the escape.
    QTest::newRow("long and controls: bounded, no control characters")
        << QByteArray("From: \"" + QByteArray(500, 'n') + "\" <a@example.org>\r\nSubject: a\x01" "b"
                      + QByteArray(1000, 's') + "\r\n\r\nbody\r\n")
        << "a@example.org" << QString(200, 'n') << "a b" + QString(297, 's') << QStringList()
        << QByteArray() << QString();
}

void TestReturnedMessage::ownHeaders()
{
    QFETCH(QByteArray, raw);
    const ReturnedMessage read = ReturnedMessage::read(raw, ReturnedFixtures::secret());
    QTEST(read.from, "from");
    QTEST(read.fromDisplay, "fromDisplay");
    QTEST(read.subject, "subject");
    QTEST(read.to, "to");
    QTEST(read.messageId, "messageId");
    QTEST(read.recipients.value(0).diagnostic, "diagnostic");
}

void TestReturnedMessage::addressUnknown_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("unknown");
    // 5.1.10 here and 5.1.100 and 5.1.0 below show that the last number is compared whole, not by
    // its first digits.
    for (const char *status : {"5.1.1", "5.1.2", "5.1.3", "5.1.6", "5.1.10"})
        QTest::newRow(status) << status << true;
    // 4.1.1 differs from 5.1.1 only in its class, which marks a temporary failure, so it does not
    // count. The "not" before each status also gives the empty one a readable row name.
    for (const char *status : {"5.1.0", "5.1.4", "5.1.7", "5.1.100", "4.1.1", "5.2.2", "5.7.1", "", "5.1"})
        QTest::newRow(qPrintable(QStringLiteral("not %1").arg(status))) << status << false;
}

void TestReturnedMessage::addressUnknown()
{
    QFETCH(QString, status);
    QTEST(ReturnedMessage::saysAddressUnknown(status), "unknown");
}

void TestReturnedMessage::deliveryOf_data()
{
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QString>("delivery");

    const QByteArray secret = ReturnedFixtures::secret();
    const QByteArray part = ReturnTokens::messageIdPart(secret, {41, 7});
    QByteArray tampered = part;
    // Changes the seq from 7 to 8 and leaves the MAC that was made for 7. Were the prefix not
    // found, the part would stay valid and its row would fail, so a change of format shows up
    // here.
    tampered.replace("qr1.41.7.", "qr1.41.8.");
    QByteArray shortMac = part;
    shortMac.chop(1);

    QTest::newRow("bare part") << part << secret << "41.7";
    QTest::newRow("with brackets and domain") << "<" + part + "@example.org>" << secret << "41.7";
    // The domain after the part is not covered by the match: an id with another domain still gives
    // 41.7, as does the bare part.
    QTest::newRow("with domain, blanks around") << " " + part + "@other.example " << secret << "41.7";
    QTest::newRow("wrong secret") << part << QByteArray(32, 'y') << QString();
    QTest::newRow("empty secret") << part << QByteArray() << QString();
    QTest::newRow("seq tampered") << tampered << secret << QString();
    QTest::newRow("MAC cut short") << shortMac << secret << QString();
    // Letter case counts in a Message-ID part, unlike in a subject token, which
    // tokenInSubject_data() expects to be accepted in upper case.
    QTest::newRow("letter case changed") << part.toUpper() << secret << QString();
    QTest::newRow("someone else's") << QByteArray("<20261226.abc@example.net>") << secret << QString();
}

void TestReturnedMessage::deliveryOf()
{
    QFETCH(QByteArray, messageId);
    QFETCH(QByteArray, secret);
    QTEST(deliveryText(ReturnTokens::deliveryOf(secret, messageId)), "delivery");
}

// tokenInSubject() is given no secret, so these rows are about the form of the subject only; that
// a token was found does not show that it was made with our secret.
void TestReturnedMessage::tokenInSubject_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QByteArray>("token");

    const QByteArray token = ReturnTokens::unsubscribeToken(ReturnedFixtures::secret(), "ann@example.org");
    const QString t = QString::fromLatin1(token);
    QTest::newRow("as sent") << "unsubscribe " + t << token;
    QTest::newRow("a reply") << "Re: unsubscribe " + t << token;
    // Several reply prefixes are skipped, and the token comes back as it was made even though the
    // subject has it in upper case.
    QTest::newRow("replies and upper case") << "RE: Aw: UNSUBSCRIBE " + t.toUpper() << token;
    QTest::newRow("plain") << "unsubscribe" << QByteArray();
    QTest::newRow("words after") << "unsubscribe me please" << QByteArray();
    // Depends on a token being longer than 19 characters. This row and the next show that it must
    // be complete and be the last thing in the subject.
    QTest::newRow("token cut short") << "unsubscribe " + t.left(19) << QByteArray();
    QTest::newRow("text after the token") << "unsubscribe " + t + " now" << QByteArray();
}

void TestReturnedMessage::tokenInSubject()
{
    QFETCH(QString, subject);
    QTEST(ReturnTokens::tokenInSubject(subject), "token");
}

// The tests only read bytes and strings, so a QCoreApplication is enough and they run without a
// display.
QTEST_GUILESS_MAIN(TestReturnedMessage)
#include "tst_returnedmessage.moc"
