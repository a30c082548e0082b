// Reading what comes back: the rules that decide on each message, as a table,
// and the whole check against a real IMAP server, with the list, the
// delivery record and the returned record it changes.
#include "broadcast/mailboxcheck.h"
#include "broadcast/mailboxrules.h"
#include "fakesmtpserver.h"
#include "realimapserver.h"
#include "realpostfix.h"
#include "returnedfixtures.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "store/subscriberaddress.h"
#include "testbroadcasthost.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

// Feeds hand-built returned messages to the decision rules, then runs whole mailbox checks against
// a local IMAP server and reads their effects back from the store. In the first half a table row
// becomes a message and a set of facts, and the decision is compared field by field. In the second
// half MailboxFixture seeds the list, the delivery record and the server, a fixture is put into
// the mailbox, and a check runs until it signals its end. The two halves are tied by positions: a
// delivery's seq is its index in kList and is also built into the fixtures' Message-IDs. The
// fixture's setUp() has to succeed before anything is delivered or checked, because the secret,
// the folder and the server's port come from it.
Q_DECLARE_METATYPE(ReturnedMessage::Kind)
Q_DECLARE_METATYPE(MailboxDecision::Tally)

namespace {

using Kind = ReturnedMessage::Kind;
using Tally = MailboxDecision::Tally;

// The list and the record the rules look at: delivery 1/1 went to ann,
// 1/2 to bob (stored with capitals), 1/3 to someone no longer on the list.
MailboxFacts tableFacts(int removeAfter, int failures)
{
    // The rules reach the list and the records through these callbacks, so the table needs no
    // store. An empty string is the answer for "not found" in the three lookups.
    MailboxFacts facts;
    facts.removeAfterFailures = removeAfter;
    facts.unsubscribeAddress = QStringLiteral("leave@club.example");
    // Deliveries of other broadcasts, and seq numbers outside 1 to 3, give an empty address. The
    // row with seq 9 relies on this to play a delivery that was not recorded.
    facts.deliveredAddress = [](const ReturnTokens::Delivery &delivery) {
        static const QHash<qint64, QString> sent{{1, "ann@example.org"},
                                                 {2, "bob@example.org"},
                                                 {3, "gone@example.org"}};
        return delivery.broadcast == 1 ? sent.value(delivery.seq) : QString();
    };
    // Looks up in lower case but returns the spelling the list holds, so a report in capitals
    // still leads to the stored form. The third address delivered to is missing here on purpose:
    // it has left the list.
    facts.listed = [](const QString &address) {
        static const QHash<QString, QString> list{{"ann@example.org", "ann@example.org"},
                                                  {"bob@example.org", "Bob@Example.org"}};
        return list.value(address.toLower());
    };
    facts.tokenOwner = [](const QByteArray &token) {
        return token == "tokann" ? QStringLiteral("ann@example.org") : QString();
    };
    // The count comes straight from the row, whatever address or delivery is asked about. It
    // includes the failure being judged: with a limit of 3 and a count of 2 the expected text is
    // "failure 2 of 3".
    facts.unknownAddressFailures = [failures](const QString &, const ReturnTokens::Delivery &) {
        return failures;
    };
    return facts;
}

// recipient: "address action status"; seq 0: no delivery of ours named.
ReturnedMessage tableMessage(Kind kind, int seq, const QString &recipient,
                             const QString &complained, const QString &to, const QString &from,
                             const QByteArray &token)
{
    ReturnedMessage message;
    message.kind = kind;
    // Seq 0 is a real number in the delivery record, but in this table it means that no delivery
    // is named. That is why firstDeliveryOfABroadcastIsMatched() tests seq 0 separately.
    if (seq > 0)
        message.delivery = ReturnTokens::Delivery{1, seq};
    if (!recipient.isEmpty()) {
        // The text is cut at spaces into address, action and status; value() gives an empty string
        // for a part that is missing. The fourth field is fixed text, the same for all rows.
        const QStringList parts = recipient.split(QLatin1Char(' '));
        message.recipients.append({parts.value(0), parts.value(1), parts.value(2), "remote words"});
    }
    message.complainedAddress = complained;
    if (!to.isEmpty())
        message.to = QStringList{to};
    message.from = from;
    message.unsubscribeToken = token;
    // Set whatever the kind, but it shows up in the expected outcome of just one row, the
    // unreadable report, where it follows "Unrecognised: ".
    message.why = QStringLiteral("The report could not be parsed");
    return message;
}

// The list of the real-server tests: broadcast 12 went to its first 16
// addresses in this order (seq 0 on), as the fixtures' Message-IDs name them;
// the last two only ever write in.
const QStringList kList{
    "a0@example.net",   "a1@example.net",        "a2@example.net",    "bob@example.net",
    "carol@example.com", "dave@example.com",     "erin@corp.example.com", "frank@example.net",
    "gina@example.com", "hank@example.net",      "ivy@example.net",   "jack@example.net",
    "kim@example.net",  "nina@example.net",      "oscar@example.net", "ghost@bounce.test",
    "mia@example.org",  "lee@example.org"};
// The fixtures' Message-IDs name this number, so setUp() has to record this many broadcasts for it
// to exist.
constexpr qint64 kBroadcast = 12;
const QString kUser = QStringLiteral("returns@club.example");

// Answers a check's request for the password with whatever the test put in, and keeps its log
// lines so that a test can search them. With no password set, the check gets std::nullopt.
class CheckHost : public MailboxCheckHost
{
public:
    std::optional<QString> mailboxPassword(const MailboxSettings &) override
    {
        ++asked;
        return password;
    }
    void appendLog(const QString &line) override { log.append(line); }
    std::optional<QString> password;
    int asked = 0;
    QStringList log;
};

// Compares match keys instead of the spellings themselves, so an address is found in whatever form
// the list stores it, as long as both have the same key.
bool onList(const QString &address)
{
    const QString key = SubscriberAddress::matchKey(address);
    for (const QString &listed : TestSupport::listedAddresses()) {
        if (SubscriberAddress::matchKey(listed) == key)
            return true;
    }
    return false;
}

// Reads the keys from the store at each call, so it shows what a check has written and not what it
// holds in memory. A read error gives false, the same as an address that is not there.
bool onDoNotMail(const QString &address)
{
    DataControl list;
    QSet<QString> keys;
    return !list.doNotMailKeys(&keys).isError() && keys.contains(SubscriberAddress::matchKey(address));
}

// The events of broadcast 12, "seq kind" each, in seq order.
QStringList returnedEvents()
{
    // An error comes back as a line of its own, since an empty list would pass for "no events" in
    // the tests that expect none.
    ReturnedRecord record;
    QHash<qint64, QVector<ReturnedEvent>> events;
    if (record.open().isError() || record.eventsOf(kBroadcast, &events).isError())
        return {"(unreadable)"};
    // QHash keeps no order, so the seqs are sorted as numbers before the lines are made: 3, 10,
    // 12, where sorting the finished text would put "10" first.
    QList<qint64> seqs = events.keys();
    std::sort(seqs.begin(), seqs.end());
    QStringList lines;
    for (qint64 seq : seqs) {
        for (const ReturnedEvent &event : events.value(seq))
            lines << QStringLiteral("%1 %2").arg(seq).arg(ReturnedKinds::name(event.kind));
    }
    return lines;
}

} // namespace

// A real Dovecot with one user, a list and a delivery record whose broadcast
// 12 the fixtures name, and a check pointed at it.
class MailboxFixture
{
public:
    // Stops at the first step that fails and returns false with the reason in why, which the tests
    // print. The steps build on one another: the store comes before the records, the secret before
    // any fixture, and the server before the settings that name its port.
    bool setUp(QString *why)
    {
        m_dir = std::make_unique<TestSupport::TestFolder>();
        if (!m_dir->isValid() || !TestSupport::seedStore(kList)) {
            *why = "no test folder";
            return false;
        }
        DeliveryRecord delivery;
        if (delivery.open().isError()) {
            *why = "no delivery record";
            return false;
        }
        // Twelve broadcasts are recorded so that the last is the one the fixtures name. The
        // earlier ones are needed too: the test of repeated delays uses 10 and 11. All go to the
        // same 16 addresses, so a seq means the same person in each.
        for (qint64 b = 1; b <= kBroadcast; ++b) {
            bool recorded = !delivery.startBroadcast("Club news", "Hello", kList.mid(0, 16)).isError();
            RecordedDelivery delivered;
            delivered.outcome = RecordedOutcome::Delivered;
            // The first error clears the flag and ends the loop. The test below then fails before
            // endBroadcast() is called.
            for (int i = 0; recorded && i < 16; ++i)
                recorded = !delivery.reserve(i).isError() && !delivery.recordOutcome(i, delivered).isError();
            if (!recorded || delivery.endBroadcast(false).isError()) {
                *why = "no broadcast recorded";
                return false;
            }
        }
        ReturnedRecord record;
        // The fixtures' Message-IDs and unsubscribe tokens are made with this secret. It has to be
        // the one in the returned record, or the check would take them for forged, as it does with
        // the forged DSN row.
        if (record.open().isError() || record.secret(&secret).isError()) {
            *why = "no secret";
            return false;
        }
        static bool certificatesMade = false;
        // The flag is set inside the condition and survives from one fixture to the next, so a
        // successful make() happens once per run, while a failed one is tried again by the next
        // fixture.
        if (!certificatesMade && !(certificatesMade = certificates().make(why)))
            return false;
        // A random 64-bit number in base 36, new for each fixture. The server's user and the
        // host's answer further down must get the same value, or signing in would fail.
        m_password = QString::fromLatin1(QByteArray::number(QRandomGenerator::global()->generate64(), 36));
        server.setTlsIdentity(certificates().certificatePath("good"), certificates().keyPath("good"));
        server.addUser(kUser, m_password);
        if (!server.start(why))
            return false;
        MailboxSettings mailbox;
        mailbox.server = "127.0.0.1";
        // Read after start(), when the server is running on its port.
        mailbox.port = server.imapsPort();
        mailbox.userName = kUser;
        MessageSettings options;
        // An unsubscribe request counts when it was sent to this address; the rules table has a
        // row for one sent elsewhere, which is left alone. The broadcast test at the end also
        // expects it in the List-Unsubscribe header.
        options.unsubscribeAddress = "unsubscribe@example.org";
        // Both writers return an error text, empty on success. The second is not tried when the
        // first fails.
        if (!file().writeMailbox(mailbox).isEmpty() || !file().writeMessageSettings(options).isEmpty()) {
            *why = "connection.ini not written";
            return false;
        }
        host.password = m_password;
        return true;
    }

    // Built from the folder at each call, so it can be used only after setUp() has made that
    // folder.
    ConnectionSettingsFile file() const
    {
        return ConnectionSettingsFile(m_dir->filePath(ConnectionSettingsFile::kFileName));
    }
    QString folder() const { return m_dir->path(); }

    // Gives a check what the settings file alone does not: the test authority's certificate, so
    // that the server's own can be verified, and short time limits. It serves both checks made by
    // a test and the one inside a broadcast.
    void prepare(MailboxCheck *check) const
    {
        check->setConnectionSettingsFile(file());
        check->setImapPort(server.imapsPort());
        check->setExtraCaCertificates(certificates().authority());
        ImapTimeouts timeouts;
        // Ten seconds for connecting and for a reply, well under the 60 seconds run() waits, so
        // that one step that hangs can end as the check's own failure, with its reason, before the
        // test gives up.
        timeouts.connectMs = timeouts.replyMs = 10000;
        timeouts.logoutMs = 2000;
        check->setTimeouts(timeouts);
    }

    // A check run to its end.
    MailboxCheckResult check()
    {
        MailboxCheck check(&host);
        prepare(&check);
        return run(&check);
    }

    // Static and given the check from outside, so a test can run the same object twice and see
    // what it remembers.
    static MailboxCheckResult run(MailboxCheck *check)
    {
        // The spy is made before start() so that it is connected in time. wait() returns true for
        // a signal that arrives while it waits, so finished has to come from the event loop, after
        // start() has returned. Without it in 60 seconds the caller gets a default result instead
        // of the check's.
        QSignalSpy finished(check, &MailboxCheck::finished);
        check->start();
        if (!finished.wait(60000))
            return {};
        return check->result();
    }

    // An empty fixture counts as a failure, so the test stops here instead of checking a mailbox
    // that lacks the message. The secret must be set by then, since it goes into the fixture's
    // text.
    bool deliver(const QString &fixture)
    {
        const QByteArray raw = ReturnedFixtures::fixture(fixture, secret);
        return !raw.isEmpty() && server.deliver(kUser, raw);
    }

    QByteArray secret;
    RealImapServer server;
    CheckHost host;

private:
    std::unique_ptr<TestSupport::TestFolder> m_dir;
    // Made once for all the rows: openssl takes a second or more each time.
    static TestCertificates &certificates()
    {
        static TestCertificates made;
        return made;
    }
    QString m_password;
};

// Each test against the IMAP server makes its own MailboxFixture, so what one removes from the
// list or leaves in the mailbox does not reach the next.
class TstMailboxCheck : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void unreachableMailboxBeforeSendMail();
    void firstDeliveryOfABroadcastIsMatched();

    void returnedMessages_data();
    void returnedMessages();
    void readsEachMessageOnce_data();
    void readsEachMessageOnce();
    void undoPutsEverythingBack();
    void cancelKeepsWhatWasRead();
    void delaysInThreeBroadcastsProposeRemoval();
    void checkBeforeSendMailLeavesRemovedOut();
};

void TstMailboxCheck::rules_data()
{
    // Columns of Kind and Tally work because both are declared as metatypes at the top; QFETCH
    // needs the same types in rules().
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("seq");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("complained");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("removeAfter");
    QTest::addColumn<int>("failures");
    QTest::addColumn<Tally>("tally");
    QTest::addColumn<QString>("outcome"); // empty: none
    // Whether the message gets an entry in the check's result, not whether the address is on the
    // mailing list: the row for an address no longer on the list has true here.
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("event"); // the returned kind's name; empty: none

    const QString leave = "leave@club.example";
    const Kind dsn = Kind::DeliveryReport;
    QTest::newRow("unknown address, removed at the first failure")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.1)" << true
        << "ann@example.org" << true << "bounced";
    QTest::newRow("unknown address, marked below the set number")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 3 << 2
        << Tally::Bounced << "Marked: the address does not exist (5.1.1), failure 2 of 3" << true
        << "ann@example.org" << false << "bounced";
    QTest::newRow("unknown address, removed at the set number")
        << dsn << 1 << "ann@example.org failed 5.1.10" << "" << "" << "" << QByteArray() << 3 << 3
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.10)" << true
        << "ann@example.org" << true << "bounced";
    // A limit of 0 turns removal off, even after five failures, and the outcome then has no
    // "failure n of m" part.
    QTest::newRow("unknown address, 0 only marks")
        << dsn << 1 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 0 << 5
        << Tally::Bounced << "Marked: the address does not exist (5.1.1)" << true << "ann@example.org"
        << false << "bounced";
    // Delivery 2 is recorded in lower case and reported in capitals, yet the decision carries the
    // list's own mixed spelling, because the address comes from the listed lookup.
    QTest::newRow("recipient in other letter case, the list's spelling kept")
        << dsn << 2 << "BOB@EXAMPLE.ORG failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Removed from the list: the address does not exist (5.1.1)" << true
        << "Bob@Example.org" << true << "bounced";
    // The count has reached the limit of 1, as in the first row, but a full mailbox still only
    // marks. The status decides whether failures can lead to removal at all.
    QTest::newRow("mailbox full only marks")
        << dsn << 1 << "ann@example.org failed 5.2.2" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Marked: mailbox full (5.2.2)" << true << "ann@example.org" << false
        << "bounced";
    QTest::newRow("policy refusal only marks")
        << dsn << 1 << "ann@example.org failed 5.7.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Bounced << "Marked: refused by the receiving server's policy (5.7.1)" << true
        << "ann@example.org" << false << "bounced";
    QTest::newRow("delayed only marks")
        << dsn << 1 << "ann@example.org delayed 4.4.7" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Delayed << "Marked: delayed (4.4.7)" << true << "ann@example.org" << false << "delayed";
    // The status outweighs the action: "failed" with a status starting with 4 is treated as a
    // delay and gives a delayed event.
    QTest::newRow("failed with a temporary status counts as delayed")
        << dsn << 1 << "ann@example.org failed 4.2.2" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Delayed << "Marked: delayed (4.2.2)" << true << "ann@example.org" << false << "delayed";
    // The address given here is not compared, because rules() looks at it only for rows that are
    // listed or removed.
    QTest::newRow("delivered is no failure")
        << dsn << 1 << "ann@example.org delivered 2.0.0" << "" << "" << "" << QByteArray() << 1
        << 1 << Tally::Other << "" << false << "ann@example.org" << false << "";
    // The report names someone else, but the entry shows the address the delivery record has for
    // delivery 1. Neither of the two is marked or removed.
    QTest::newRow("report naming another address")
        << dsn << 1 << "eve@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised
        << "Unrecognised: The report names another address than the one the message went to" << true
        << "ann@example.org" << false << "";
    // The address is on the list and the status says it does not exist, yet nothing happens:
    // without a delivery of ours a report proves nothing, and the entry has no address.
    QTest::newRow("report naming no message of ours")
        << dsn << 0 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised << "Unrecognised: The report names no message of ours" << true << ""
        << false << "";
    QTest::newRow("report naming a delivery not recorded")
        << dsn << 9 << "ann@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Unrecognised
        << "Unrecognised: The report names a message that is not in the delivery record" << true << ""
        << false << "";
    QTest::newRow("bounce for an address no longer on the list")
        << dsn << 3 << "gone@example.org failed 5.1.1" << "" << "" << "" << QByteArray() << 1 << 1
        << Tally::Other << "Left alone: gone@example.org is not on the list" << true << "gone@example.org"
        << false << "";
    QTest::newRow("complaint naming the address")
        << Kind::Complaint << 1 << "" << "Ann@example.org" << "" << "" << QByteArray() << 1 << 0
        << Tally::Complained << "Removed from the list: spam complaint" << true << "ann@example.org"
        << true << "complained";
    // With no address in the complaint, the one from the delivery record is used: seq 2 leads to
    // the second address, in the list's spelling.
    QTest::newRow("complaint with the address redacted")
        << Kind::Complaint << 2 << "" << "" << "" << "" << QByteArray() << 1 << 0
        << Tally::Complained << "Removed from the list: spam complaint" << true << "Bob@Example.org"
        << true << "complained";
    QTest::newRow("complaint naming another address")
        << Kind::Complaint << 1 << "" << "eve@example.org" << "" << "" << QByteArray() << 1 << 0
        << Tally::Unrecognised
        << "Unrecognised: The complaint names another address than the one the message went to" << true
        << "ann@example.org" << false << "";
    // The token alone picks the address: the sender is someone else entirely. The unsubscribe
    // address is matched without regard to letter case.
    QTest::newRow("unsubscribe with the token of an address on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << "LEAVE@club.example" << "x@elsewhere.example"
        << QByteArray("tokann") << 1 << 0 << Tally::Unsubscribed
        << "Removed from the list: unsubscribe request" << true << "ann@example.org" << true
        << "unsubscribed";
    // The sender is on the list but is not taken off. A token that matches nobody does not fall
    // back to the From address; that is used only when there is no token, as in the next row.
    QTest::newRow("unsubscribe with a token of nobody")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "ann@example.org"
        << QByteArray("tokeve") << 1 << 0 << Tally::Unrecognised
        << "Unrecognised: The unsubscribe request's token matches no address on the list" << true << ""
        << false << "";
    QTest::newRow("plain unsubscribe from an address on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "bob@example.org" << QByteArray()
        << 1 << 0 << Tally::Unsubscribed << "Removed from the list: unsubscribe request" << true
        << "Bob@Example.org" << true << "unsubscribed";
    QTest::newRow("plain unsubscribe from an address not on the list")
        << Kind::UnsubscribeRequest << 0 << "" << "" << leave << "eve@example.org" << QByteArray()
        << 1 << 0 << Tally::Other << "Left alone: eve@example.org is not on the list" << true
        << "eve@example.org" << false << "";
    QTest::newRow("unsubscribe sent to another address than the unsubscribe address")
        << Kind::UnsubscribeRequest << 0 << "" << "" << "news@club.example" << "ann@example.org"
        << QByteArray() << 1 << 0 << Tally::Other << "" << false << "" << false << "";
    // An outcome text is set although the message gets no entry, so listed and outcome have to be
    // checked separately.
    QTest::newRow("out-of-office reply")
        << Kind::AutoReply << 1 << "" << "" << "" << "ann@example.org" << QByteArray() << 1 << 0
        << Tally::AutoReply << "Left alone: an out-of-office reply" << false << "" << false << "";
    QTest::newRow("anything else")
        << Kind::Other << 1 << "" << "" << "" << "ann@example.org" << QByteArray() << 1 << 0
        << Tally::Other << "" << false << "" << false << "";
    QTest::newRow("unreadable report")
        << Kind::Unrecognised << 0 << "" << "" << "" << "" << QByteArray() << 1 << 0
        << Tally::Unrecognised << "Unrecognised: The report could not be parsed" << true << "" << false
        << "";
}

void TstMailboxCheck::rules()
{
    QFETCH(Kind, kind);
    QFETCH(int, seq);
    QFETCH(QString, recipient);
    QFETCH(QString, complained);
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(QByteArray, token);
    QFETCH(int, removeAfter);
    QFETCH(int, failures);
    QFETCH(Tally, tally);
    QFETCH(QString, outcome);
    QFETCH(bool, listed);
    QFETCH(QString, address);
    QFETCH(bool, removed);
    QFETCH(QString, event);

    const MailboxDecision decision = MailboxRules::decide(
        tableMessage(kind, seq, recipient, complained, to, from, token),
        tableFacts(removeAfter, failures));
    QCOMPARE(decision.tally, tally);
    QCOMPARE(decision.listed, listed);
    QCOMPARE(decision.outcome.isEmpty() ? QString() : decision.outcome,
             outcome.isEmpty() ? QString() : outcome);
    // Rows that are neither listed nor removed may carry an address that the decision does not
    // have to match.
    if (listed || removed)
        QCOMPARE(decision.address, address);
    QCOMPARE(decision.remove, removed);
    // event is optional: an expected empty name means that the decision must have none, so a row
    // without an event also proves that nothing would be recorded.
    QCOMPARE(decision.event ? ReturnedKinds::name(decision.event->kind) : QString(), event);
    if (decision.event) {
        QCOMPARE(decision.event->address, address);
        // A table message either names broadcast 1 or none at all. Without a delivery, as in the
        // unsubscribe rows, the event is kept under broadcast 0.
        QCOMPARE(decision.event->broadcast, seq > 0 ? 1 : 0);
    }
}

// A mailbox that cannot be reached must not stop a broadcast: the mail still goes out, and the log
// says once why nothing was read.
void TstMailboxCheck::unreachableMailboxBeforeSendMail()
{
    TestSupport::TestFolder dir;
    QVERIFY(dir.isValid());
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    quint16 closedPort = 0;
    {
        // Listening without a port number makes the system choose a free one. The probe closes at
        // the end of this block, so nothing answers there when the check connects.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("127.0.0.1");
    mailbox.userName = QStringLiteral("returns@club.example");
    const ConnectionSettingsFile file(dir.filePath(ConnectionSettingsFile::kFileName));
    QCOMPARE(file.writeMailbox(mailbox), QString());

    // No unsubscribe address is set in this test, so the expected message has no List-Unsubscribe
    // header, unlike the one in checkBeforeSendMailLeavesRemovedOut(). An asterisk stands where
    // the value differs from run to run.
    FakeSmtpServer server({FakeSmtpServer::standardScript(
        "club@example.org", "a@example.net",
        "FROM: Club <club@example.org>\r\nTO:  <a@example.net>\r\nSUBJECT: News\r\n"
        "Date: *\r\nMessage-ID: *\r\n\r\nHello\r\n.\r\n")});
    TestBroadcastHost host;
    auto broadcast = TestSupport::newBroadcast(&host, dir.path(), server.port());
    // Kept beforehand under the mailbox's account, so that the check has a password without
    // asking. Its value does not matter, since no connection is made.
    broadcast->passwords().keep(mailbox.account(), QStringLiteral("not-the-real-one"));
    broadcast->mailboxCheck()->setImapPort(closedPort);
    ImapTimeouts timeouts;
    // Shorter than the five seconds QTRY_VERIFY2 waits by default, so that a connection attempt
    // that hangs can fail and let the broadcast go on in time.
    timeouts.connectMs = timeouts.replyMs = timeouts.logoutMs = 2000;
    broadcast->mailboxCheck()->setTimeouts(timeouts);
    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    const QStringList said = host.log.filter("before this broadcast");
    QCOMPARE(said.size(), 1);
    // One line says why: the check's own failure line is not logged as well.
    QCOMPARE(host.log.filter("The mailbox was not read").size(), 1);
    QVERIFY2(said.first().startsWith("The mailbox was not read before this broadcast (")
                 && said.first().endsWith("); it was last read never. The broadcast goes on."),
             qPrintable(said.first()));
    QVERIFY(!broadcast->mailboxCheck()->isRunning());
    QCOMPARE(TestSupport::recordedOutcomes(true), QStringList{"a@example.net delivered"});
}

void TstMailboxCheck::firstDeliveryOfABroadcastIsMatched()
{
    // The record numbers each broadcast's deliveries from 0.
    const QByteArray secret = ReturnedFixtures::secret();
    // The fixture names delivery 3 of broadcast 12. Its whole identifier is replaced by one made
    // for delivery 0 with the same secret, because changing the number alone would break the
    // identifier's check.
    const QByteArray raw = ReturnedFixtures::fixture("postfix_dsn_headers", secret)
                               .replace(ReturnTokens::messageIdPart(secret, {12, 3}),
                                        ReturnTokens::messageIdPart(secret, {12, 0}));
    const ReturnedMessage message = ReturnedMessage::read(raw, secret);
    QCOMPARE(message.kind, Kind::DeliveryReport);
    // QVERIFY leaves the test when it fails, so the optional is not read below without a value.
    QVERIFY(message.delivery);
    QCOMPARE(message.delivery->seq, 0);
    QCOMPARE(message.delivery->broadcast, 12);
}

void TstMailboxCheck::returnedMessages_data()
{
    QTest::addColumn<QString>("fixture"); // "real postfix": Postfix's own bounce
    QTest::addColumn<QString>("gone");    // taken off the list before the check
    QTest::addColumn<QString>("outcome"); // the entry's; empty: no entry
    QTest::addColumn<QString>("address");
    // Whether the address is on the list after the check. It is also false in the last row, where
    // the address was deleted before the check and not by it.
    QTest::addColumn<bool>("staysListed");
    QTest::addColumn<QString>("event"); // broadcast 12's "seq kind"; empty: none

    const QString unknown = "Removed from the list: the address does not exist (5.1.1)";
    QTest::newRow("postfix DSN, unknown user") << "postfix_dsn_headers" << "" << unknown
                                               << "bob@example.net" << false << "3 bounced";
    // An unknown domain (5.1.2) leads to removal just as an unknown user (5.1.1) does. setUp()
    // sets no limit of failures, and these rows expect the first one to be enough.
    QTest::newRow("sendmail DSN, unknown domain")
        << "dsn_message_rfc822" << ""
        << "Removed from the list: the address does not exist (5.1.2)" << "carol@example.com"
        << false << "4 bounced";
    QTest::newRow("gmail DSN") << "gmail_dsn_511" << "" << unknown << "gina@example.com" << false
                               << "8 bounced";
    QTest::newRow("exim's own words") << "exim_plain" << "" << unknown << "dave@example.com"
                                      << false << "5 bounced";
    QTest::newRow("exchange's own words") << "exchange_recipnotfound" << "" << unknown
                                          << "erin@corp.example.com" << false << "6 bounced";
    QTest::newRow("qmail's own words") << "qmail_plain" << "" << unknown << "frank@example.net"
                                       << false << "7 bounced";
    QTest::newRow("delayed") << "delayed_447" << "" << "Marked: delayed (4.4.7)"
                             << "hank@example.net" << true << "9 delayed";
    QTest::newRow("mailbox full") << "mailbox_full_522" << "" << "Marked: mailbox full (5.2.2)"
                                  << "ivy@example.net" << true << "10 bounced";
    QTest::newRow("blocked as spam") << "blocked_spam_571" << ""
                                     << "Marked: refused by the receiving server's policy (5.7.1)"
                                     << "jack@example.net" << true << "11 bounced";
    QTest::newRow("complaint") << "feedback_report" << "" << "Removed from the list: spam complaint"
                               << "kim@example.net" << false << "12 complained";
    // The sender is one of the last two addresses of kList, which got no delivery. No event is
    // expected, because an unsubscribe request belongs to no broadcast and returnedEvents() reads
    // broadcast 12 alone.
    QTest::newRow("plain unsubscribe") << "unsubscribe_plain" << ""
                                       << "Removed from the list: unsubscribe request"
                                       << "mia@example.org" << false << "";
    QTest::newRow("unsubscribe token from another sender")
        << "unsubscribe_token_other_sender" << "" << "Removed from the list: unsubscribe request"
        << "lee@example.org" << false << "";
    QTest::newRow("out of office") << "out_of_office" << "" << "" << "nina@example.net" << true
                                   << "";
    QTest::newRow("real postfix bounce") << "real postfix" << "" << unknown << "ghost@bounce.test"
                                         << false << "15 bounced";
    // Faults not to make: nothing comes off the list.
    QTest::newRow("reply quoting unsubscribe") << "reply_quoting_unsubscribe" << "" << ""
                                               << "oscar@example.net" << true << "";
    // The identifier in the report fails its check, so the report is not believed and the address
    // it would concern stays. The entry itself has an empty address, which the test handles apart.
    QTest::newRow("forged DSN") << "forged_dsn_wrong_mac" << ""
                                << "Unrecognised: The report's Message-ID is not one of ours (its "
                                   "check failed)"
                                << "bob@example.net" << true << "";
    QTest::newRow("DSN for another address")
        << "dsn_other_final_recipient" << ""
        << "Unrecognised: The report names another address than the one the message went to"
        << "bob@example.net" << true << "";
    QTest::newRow("forwarded DSN") << "forwarded_dsn" << "" << "" << "bob@example.net" << true
                                   << "";
    QTest::newRow("bounce for an address not on the list")
        << "postfix_dsn_headers" << "bob@example.net"
        << "Left alone: bob@example.net is not on the list" << "bob@example.net" << false << "";
}

void TstMailboxCheck::returnedMessages()
{
    QFETCH(QString, fixture);
    QFETCH(QString, gone);
    QFETCH(QString, outcome);
    QFETCH(QString, address);
    QFETCH(bool, staysListed);
    QFETCH(QString, event);

    // The set-up installs Postfix: a missing one fails, it is never skipped.
    QVERIFY2(fixture != "real postfix" || RealPostfix::available(), "Postfix is not installed");
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    // Deleted behind the program's back, after setUp() recorded the deliveries. The report
    // therefore still matches a delivery, but its address is no longer on the list.
    if (!gone.isEmpty())
        QVERIFY(TestSupport::OtherProgram().exec("DELETE FROM Notify WHERE email = ?", {gone}));
    if (fixture == "real postfix") {
        RealPostfix postfix;
        QVERIFY2(postfix.start(&why), qPrintable(why));
        // Seq 15 is the last of the 16 recorded deliveries, the address at the test domain that
        // Postfix bounces. The identifier goes into the message sent, so that the bounce can be
        // traced back to that delivery.
        const QByteArray id = ReturnTokens::messageIdPart(f.secret, {kBroadcast, 15});
        const QByteArray sent = "From: Club <club@example.org>\r\nTo: ghost@bounce.test\r\n"
                                "Subject: Club news\r\nMessage-ID: <" + id + "@example.org>\r\n"
                                "\r\nHello\r\n";
        const QByteArray bounce = postfix.bounceFor(sent, "club@example.org", "ghost@bounce.test",
                                                    &why, id);
        QVERIFY2(!bounce.isEmpty(), qPrintable(why));
        QVERIFY(f.server.deliver(kUser, bounce));
    } else {
        QVERIFY(f.deliver(fixture));
    }

    const MailboxCheckResult result = f.check();
    QVERIFY2(result.completed, qPrintable(result.problem + "\n" + f.host.log.join('\n')));
    QCOMPARE(result.total, 1);
    QCOMPARE(result.read, 1);
    QStringList outcomes;
    // Collected into a list and compared whole, so an extra entry fails the row as surely as a
    // missing or different one.
    for (const MailboxCheckEntry &entry : result.entries)
        outcomes << entry.outcome;
    QCOMPARE(outcomes, outcome.isEmpty() ? QStringList() : QStringList{outcome});
    // A forged report names nobody of the list.
    if (!outcome.isEmpty())
        QCOMPARE(result.entries.first().address,
                 outcome.contains("not one of ours") ? QString() : address);
    QCOMPARE(onList(address), staysListed);
    // Taken off by the check: onto the do-not-mail list; gone before: not.
    QCOMPARE(onDoNotMail(address), !staysListed && gone.isEmpty());
    // An empty expected event means that nothing at all is recorded for broadcast 12, not merely
    // nothing for this address.
    QCOMPARE(returnedEvents(), event.isEmpty() ? QStringList() : QStringList{event});
    // Nothing else on the list moved.
    QCOMPARE(TestSupport::listedAddresses().size(),
             kList.size() - (staysListed ? 0 : 1));
}

void TstMailboxCheck::readsEachMessageOnce_data()
{
    QTest::addColumn<QString>("again"); // how the second check comes
    QTest::newRow("the same check again") << "same";
    QTest::newRow("a new check, as after a restart") << "new";
    QTest::newRow("the folder's UIDVALIDITY changed") << "reset";
}

// The second check must change nothing, whichever way it comes. The list and the events are saved
// after the first one and compared at the end.
void TstMailboxCheck::readsEachMessageOnce()
{
    QFETCH(QString, again);
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    const QStringList fixtures{"postfix_dsn_headers", "mailbox_full_522", "feedback_report",
                               "out_of_office"};
    for (const QString &fixture : fixtures)
        QVERIFY(f.deliver(fixture));
    MailboxCheck check(&f.host);
    // Of the four messages three leave an event. The out-of-office reply is read and counted but
    // recorded nowhere in broadcast 12.
    f.prepare(&check);
    const MailboxCheckResult first = MailboxFixture::run(&check);
    QVERIFY2(first.completed, qPrintable(first.problem));
    QCOMPARE(first.read, 4);
    const QStringList events = returnedEvents();
    QCOMPARE(events, (QStringList{"3 bounced", "10 bounced", "12 complained"}));
    const QStringList listed = TestSupport::listedAddresses();

    // In IMAP a new UIDVALIDITY makes all UIDs remembered for the folder worthless. The check then
    // has to look at the four messages again and recognise them by something other than their
    // UIDs.
    if (again == "reset")
        QVERIFY2(f.server.resetUidValidity(kUser, &why), qPrintable(why));
    MailboxCheckResult second;
    if (again == "same") {
        second = MailboxFixture::run(&check);
    } else {
        // A new object has nothing in memory, so what was read before has to come from the store.
        // The row with the changed UIDVALIDITY takes this path too.
        MailboxCheck other(&f.host);
        f.prepare(&other);
        second = MailboxFixture::run(&other);
    }
    QVERIFY2(second.completed, qPrintable(second.problem));
    QCOMPARE(second.read, 0);
    // With the UIDs still valid, the old messages are not even counted: total and alreadyRead are
    // 0. After the reset all four are counted and passed over, and read stays 0 in each case.
    QCOMPARE(second.alreadyRead, again == "reset" ? 4 : 0);
    QCOMPARE(second.total, again == "reset" ? 4 : 0);
    QVERIFY(second.entries.isEmpty());
    QCOMPARE(returnedEvents(), events);
    QCOMPARE(TestSupport::listedAddresses(), listed);
    // Only ever read: no message flagged as seen.
    for (const QString &name : f.server.messageFiles(kUser))
        QVERIFY2(!name.contains(":2,") || !name.section(":2,", 1).contains('S'), qPrintable(name));
}

void TstMailboxCheck::undoPutsEverythingBack()
{
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    for (const QString &fixture : QStringList{"postfix_dsn_headers", "feedback_report", "unsubscribe_plain",
                                   "mailbox_full_522"})
        QVERIFY(f.deliver(fixture));
    MailboxCheck check(&f.host);
    f.prepare(&check);
    const MailboxCheckResult result = MailboxFixture::run(&check);
    QVERIFY2(result.completed, qPrintable(result.problem));
    QVERIFY(!onList("bob@example.net") && !onList("kim@example.net") && !onList("mia@example.org"));
    QCOMPARE(f.host.log.filter("Taken off the list").size(), 3);
    // Four messages but three removals: the full mailbox is counted as bounced beside the unknown
    // address, yet it only marks.
    QCOMPARE(f.host.log.last(), "Mailbox read: 4 new messages; 2 bounced, 1 complained, "
                                "1 unsubscribed; 3 addresses taken off the list.");

    qsizetype restored = 0;
    // Undo works on one check, named by the number in its result, and returns an empty text on
    // success. It has to put back all that the check changed: the list, the do-not-mail list and
    // the events.
    QCOMPARE(check.undo(result.check, &restored), QString());
    QCOMPARE(restored, 3);
    for (const QString &address : QStringList{"bob@example.net", "kim@example.net", "mia@example.org"}) {
        QVERIFY2(onList(address), qPrintable(address));
        QVERIFY2(!onDoNotMail(address), qPrintable(address));
    }
    // The event of the full mailbox goes as well, although that address was not taken off the
    // list.
    QCOMPARE(returnedEvents(), QStringList());
    // An undone check's messages are not read again.
    const MailboxCheckResult next = MailboxFixture::run(&check);
    // The messages are still in the mailbox. If undo also forgot that they had been read, this
    // check would remove the same three addresses again.
    QCOMPARE(next.read, 0);
    QVERIFY(onList("bob@example.net"));
}

void TstMailboxCheck::cancelKeepsWhatWasRead()
{
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    // A page and a bit of plain messages, each its own; the bounce in the second page.
    const int count = MailboxCheck::kPageSize + 10;
    for (int i = 0; i < count - 1; ++i) {
        QVERIFY(f.server.deliver(kUser, QByteArray("From: someone@example.net\r\nTo: ") + kUser.toLatin1()
                                            + "\r\nSubject: Hello " + QByteArray::number(i)
                                            + "\r\n\r\nHi\r\n"));
    }
    // Delivered last, so it falls among the ten messages beyond the first page and is not reached
    // by the cancelled check.
    QVERIFY(f.deliver("postfix_dsn_headers"));

    MailboxCheck check(&f.host);
    f.prepare(&check);
    // Cancels from within the progress signal of the first message, in the middle of a page. That
    // the whole page is still counted as read below shows that the check finishes its page before
    // it stops.
    connect(&check, &MailboxCheck::progress, &check, [&check](const QString &, int done, int) {
        if (done == 1)
            check.cancel();
    });
    const MailboxCheckResult cancelled = MailboxFixture::run(&check);
    QVERIFY(cancelled.cancelled);
    QVERIFY(!cancelled.completed);
    QCOMPARE(cancelled.read, MailboxCheck::kPageSize);
    QVERIFY(onList("bob@example.net"));

    // Without this the next run would be cancelled at its first message as well.
    disconnect(&check, &MailboxCheck::progress, nullptr, nullptr);
    const MailboxCheckResult rest = MailboxFixture::run(&check);
    QVERIFY2(rest.completed, qPrintable(rest.problem));
    // Just the rest is left: kPageSize + 10 messages less the page already read. With alreadyRead
    // at 0, the first page is not gone through a second time.
    QCOMPARE(rest.total, 10);
    QCOMPARE(rest.read, 10);
    QCOMPARE(rest.alreadyRead, 0);
    QVERIFY(!onList("bob@example.net"));
}

void TstMailboxCheck::delaysInThreeBroadcastsProposeRemoval()
{
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    const QByteArray delayed12 = ReturnedFixtures::fixture("delayed_447", f.secret);
    const QByteArray id12 = ReturnTokens::messageIdPart(f.secret, {12, 9});
    // replace() does nothing when the text is not found. Both copies would then still name
    // broadcast 12, and the counts below would test something else.
    QVERIFY(delayed12.contains(id12));
    // The same delay of hank's for broadcasts 10 and 11, then 12.
    for (qint64 b : {10, 11}) {
        // A copy for each round, because replace() changes the array it is called on and the text
        // for broadcast 12 is needed again later.
        QByteArray other = delayed12;
        QVERIFY(f.server.deliver(kUser, other.replace(id12, ReturnTokens::messageIdPart(f.secret, {b, 9}))));
    }
    MailboxCheck check(&f.host);
    f.prepare(&check);
    MailboxCheckResult result = MailboxFixture::run(&check);
    QVERIFY2(result.completed, qPrintable(result.problem));
    QCOMPARE(result.delayed, 2);
    // Two delays in two broadcasts are not enough for a proposal.
    QCOMPARE(result.proposedRemovals, QStringList());

    QVERIFY(f.server.deliver(kUser, delayed12));
    result = MailboxFixture::run(&check);
    // The result counts the one new delay, but the proposal rests on three: the two from the run
    // before are remembered.
    QCOMPARE(result.delayed, 1);
    QCOMPARE(result.proposedRemovals, QStringList{"hank@example.net"});
    QVERIFY(onList("hank@example.net"));
    // A proposal changes nothing by itself, as the line above shows. The removal happens when the
    // caller hands the addresses back, and it is booked under the check that proposed them, whose
    // number goes with them.
    QCOMPARE(check.removeProposed(result.check, result.proposedRemovals), QString());
    QVERIFY(!onList("hank@example.net"));
    QVERIFY(onDoNotMail("hank@example.net"));
}

void TstMailboxCheck::checkBeforeSendMailLeavesRemovedOut()
{
    MailboxFixture f;
    QString why;
    QVERIFY2(f.setUp(&why), qPrintable(why));
    QVERIFY(f.deliver("postfix_dsn_headers"));
    // A list of two for the broadcast: bob, whom the check takes off, and a0.
    QVERIFY(TestSupport::OtherProgram().exec(
        "DELETE FROM Notify WHERE email NOT IN ('bob@example.net', 'a0@example.net')"));
    // Holds a single delivery, to the address that remains. The token is worked out from the
    // fixture's secret, the same one the broadcast finds in the store, so the header can be
    // compared exactly.
    FakeSmtpServer smtp({FakeSmtpServer::standardScript(
        "club@example.org", "a0@example.net",
        "FROM: Club <club@example.org>\r\nTO:  <a0@example.net>\r\nSUBJECT: News\r\n"
        "Date: *\r\nMessage-ID: *\r\nList-Unsubscribe:\r\n"
        " <mailto:unsubscribe@example.org?subject=unsubscribe%20"
            + ReturnTokens::unsubscribeToken(f.secret, "a0@example.net") + ">\r\n"
        "\r\nHello\r\n.\r\n")});
    TestBroadcastHost host;
    auto broadcast = TestSupport::newBroadcast(&host, f.folder(), smtp.port());
    MailboxSettings mailbox = f.file().readMailbox();
    // setUp() has given the host its password, so the optional may be read here. Kept in the
    // broadcast's own session, it spares a question that the check of host.asked below would not
    // expect.
    broadcast->passwords().keep(mailbox.account(), *f.host.password);
    f.prepare(broadcast->mailboxCheck());
    // Started with both addresses, read from the list before the check runs. The one that the
    // check removes has to be dropped from the broadcast afterwards.
    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(smtp.scriptsUsedUp(), qPrintable(smtp.failure() + "\n" + host.log.join('\n')));
    // One instead of two: the question about sending comes after the check and counts the
    // addresses that are left.
    QCOMPARE(host.asked, QStringList{"Total User 1\r\nAre you sure to send message"});
    QCOMPARE(host.log.filter("before this broadcast"), QStringList());
    QVERIFY(!onList("bob@example.net"));
}

// Runs without a GUI but with an event loop, which the signals, timers and sockets of the checks
// need.
QTEST_GUILESS_MAIN(TstMailboxCheck)
#include "tst_mailboxcheck.moc"
