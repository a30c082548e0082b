/*
 * Prepares a message for an address list, asks the host the questions that come before sending,
 * and hands the addresses to a BroadcastWalk. Broadcasts, test messages and previews all build
 * their message in composeDelivery and differ in what the Composition carries. Conversations run
 * asynchronously: the code waits for them in nested event loops, so flags such as m_running and
 * m_sendingTest refuse a second start meanwhile, and stop and cancel work by quitting those loops.
 * Order matters before a walk: the mailbox check comes before the do-not-mail list is read, the
 * lock before the record is asked about an earlier broadcast, and the walk itself last.
 */
#include "broadcast/broadcast.h"

#include "broadcast/broadcastwalk.h"
#include "broadcast/connectiondelivery.h"
#include "broadcast/mailboxreadback.h"
#include "smtp/publicsuffixlist.h"
#include "smtp/returntokens.h"
#include "smtp/senderdomaincheck.h"
#include "store/broadcastlock.h"
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "store/subscriberaddress.h"
#include "store/subscriberstore.h"
#include "store/visibletext.h"

#include <QEventLoop>
#include <QLocale>

#include <algorithm>

namespace {

// A blank sender's address would go out as MAIL FROM:<>, the null sender of
// bounce messages; one without an "@" names nobody.
bool isSendableSender(const QString &address)
{
    // An empty address contains no "@" either, so this one test covers both a missing and a
    // malformed sender.
    return address.contains(QLatin1Char('@'));
}

// Given both before the questions, by whyNoMessageCanGo, and for a single message, by
// composeDelivery, so the two refusals read the same.
QString unsendableSenderLine()
{
    return QStringLiteral("The sender's address in the settings is missing or has no \"@\": "
                          "enter it under Users, then send again.");
}

// Message options that cannot go out (connection.ini edited by hand) refuse
// the delivery: sending without the unsubscribe headers the user set up, or
// with a value that could add headers, would both be worse.
QString unusableOptionsLine(const QString &why)
{
    return QStringLiteral("Not sent: under Tools > Message Options, ") + why;
}

// Asks whether to go on with an unfinished broadcast. A No does not end the sending: start then
// goes on to the question for the whole list.
QString resumeQuestion(const ResumeOffer &offer)
{
    // Member calls bind tighter than +, so each arg fills only the literal right before it. With
    // 40 of 100 addresses done and 60 remaining, the first line says "40 of 100" and the second
    // asks about "the 60 addresses".
    QString question = QStringLiteral("The last broadcast of this message stopped after %1 of %2 "
                                      "addresses.")
                           .arg(offer.broadcast.withOutcome())
                           .arg(offer.broadcast.total)
        + QStringLiteral("\r\n")
        + QStringLiteral("Send it only to the %1 addresses that have not had it?")
              .arg(offer.remaining.size());
    if (offer.broadcast.unconfirmed > 0)
        question += QStringLiteral("\r\n")
            + QStringLiteral("%1 addresses are unconfirmed and will not be sent again.")
                  .arg(offer.broadcast.unconfirmed);
    return question;
}

// The count is the size of the list handed to the walk. Addresses that the walk is told to leave
// out, through the do-not-mail keys and the skips, are not subtracted from it.
QString usualQuestion(qsizetype count)
{
    return QStringLiteral("Total User ") + QString::number(count) + QStringLiteral("\r\n")
        + QStringLiteral("Are you sure to send message");
}

// Why the failed addresses that Send Again to Failed leaves out are left
// out, one clause: "2 are no longer on the list, 1 is on the do-not-mail list".
QString leftOutReasons(int gone, int doNotMail)
{
    // With only one of the reasons present, a pronoun is enough: gone 1 and doNotMail 0 give "it
    // is no longer on the list", gone 0 and doNotMail 3 give "they are on the do-not-mail list".
    // Both zero would read wrongly, so callers come here only with a sum of at least 1.
    if (gone == 0 || doNotMail == 0)
        return QLatin1String(gone + doNotMail == 1 ? "it is " : "they are ")
            + QLatin1String(doNotMail > 0 ? "on the do-not-mail list" : "no longer on the list");
    // Each arg call fills the lowest marker still left, so the four calls must stay in the order
    // of the text. Neither the numbers nor the verbs contain a percent sign that a later call
    // could mistake for a marker.
    return QStringLiteral("%1 %2 no longer on the list, %3 %4 on the do-not-mail list")
        .arg(gone)
        .arg(QLatin1String(gone == 1 ? "is" : "are"))
        .arg(doNotMail)
        .arg(QLatin1String(doNotMail == 1 ? "is" : "are"));
}

// The line added to the question when some failed addresses can be sent to and others cannot. For
// gone 0 and doNotMail 1 it reads "1 address that failed is left out: it is on the do-not-mail
// list."
QString leftOutLine(int gone, int doNotMail)
{
    const int total = gone + doNotMail;
    return (total == 1 ? QStringLiteral("1 address that failed is left out: ")
                       : QStringLiteral("%1 addresses that failed are left out: ").arg(total))
        + leftOutReasons(gone, doNotMail) + QLatin1Char('.');
}

// Used in place of a question when every failed address is left out, so the total is at least 1
// here.
QString nobodyLeftMessage(int gone, int doNotMail)
{
    const int total = gone + doNotMail;
    return (total == 1
                ? QStringLiteral("The address of that broadcast that failed is left out: ")
                : QStringLiteral("The %1 addresses of that broadcast that failed are all left "
                                 "out: ")
                      .arg(total))
        + leftOutReasons(gone, doNotMail)
        + QStringLiteral(". There is nobody to send it to again.");
}

QString listNotReadMessage(const StoreError &error)
{
    return error.message()
        + QStringLiteral(" Nothing was sent: without the do-not-mail list a broadcast could "
                         "mail someone who asked to be taken off the list.");
}

QString fieldsNotReadMessage(const StoreError &error)
{
    return error.message()
        + QStringLiteral(" Nothing was sent: without the fields the placeholders cannot be filled "
                         "in.");
}

// Reports a failure of the delivery record from before the walk starts, which is what makes
// "Nothing was sent" true. A failure during or after the walk has its own text in walk.
QString notStartedMessage(const StoreError &error)
{
    return error.message()
        + QStringLiteral(" Nothing was sent: without its delivery record a broadcast could mail "
                         "someone twice.");
}

// A file of the message that cannot be read at the start, one line a
// reason: nothing goes out without it.
QStringList richNotReadLines(const QString &problem, const QString &ending)
{
    // One log line for each reason: "A\nB" becomes "A" and "B" plus the ending, so the consequence
    // is told once, after the last reason.
    QStringList lines = problem.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A text that is empty or holds nothing but line breaks splits into no parts, and last() needs
    // at least one element.
    if (lines.isEmpty())
        lines.append(problem);
    lines.last() += ending;
    return lines;
}

// Starts with a space because it is appended directly to the last reason.
const QString kNothingSent = QStringLiteral(" Nothing was sent.");

// Holds the rich content for the send under way, and lets it go after.
class RichHold
{
public:
    // Copies the content into the slot and raises the flag. Messages composed meanwhile read the
    // slot, and sendOne takes the flag as a sign that the files must not be read again.
    RichHold(RichContent *slot, bool *held, const RichContent &rich) : m_slot(slot), m_held(held)
    {
        *m_slot = rich;
        *m_held = true;
    }
    // Runs on every way out of the scope, early returns included. Two holds on the same slot must
    // not overlap: the inner one would empty it while the outer send still needs it.
    ~RichHold()
    {
        *m_slot = RichContent();
        *m_held = false;
    }
    // A copy going out of scope would clear the slot under the hold it was copied from.
    RichHold(const RichHold &) = delete;
    RichHold &operator=(const RichHold &) = delete;

private:
    // Neither pointer is owned. Both point to members of the Broadcast, which outlives the hold on
    // the stack of one of its own methods.
    RichContent *m_slot;
    bool *m_held;
};

// The list's broadcast is this copy's from here until the record closes; a
// copy that cannot have it sends nothing.
bool ownBroadcastOfList(BroadcastLock *lock, const QString &databasePath, BroadcastHost *host)
{
    // Tells the user why when the answer is no, so callers just return on false. The switch has no
    // default, which lets a compiler warn when a new result is not handled.
    switch (lock->take(databasePath)) {
    case BroadcastLock::Result::Taken:
        return true;
    case BroadcastLock::Result::HeldElsewhere:
        host->inform(QStringLiteral("Another copy of Quillora is sending from this address list. "
                                    "Wait until it has finished, or stop it there."));
        return false;
    case BroadcastLock::Result::Failed:
        host->inform(lock->failure()
                     + QStringLiteral(" Nothing was sent: without that mark another copy of "
                                      "Quillora could send the same broadcast at once."));
        return false;
    }
    // Reached only for a value outside the three cases; without a confirmed lock the answer stays
    // no.
    return false;
}

} // namespace

// The mailbox check asks through the broadcast: its passwords, its log.
class Broadcast::MailboxHost : public MailboxCheckHost
{
public:
    // Keeps a plain pointer back to the Broadcast that owns this host, so it must not be used
    // beyond the life of that Broadcast.
    explicit MailboxHost(Broadcast *broadcast) : m_broadcast(broadcast) {}
    std::optional<QString> mailboxPassword(const MailboxSettings &mailbox) override
    {
        // Goes through the same password store as the broadcast, so a password already given for
        // this mailbox account is not asked for again.
        return m_broadcast->mailboxPasswordFor(mailbox);
    }
    void appendLog(const QString &line) override { m_broadcast->log(line); }

private:
    Broadcast *m_broadcast;
};

// The connection settings file is found from the path of m_settingsFile, so that member has to be
// constructed first.
Broadcast::Broadcast(BroadcastHost *host, QObject *parent)
    : QObject(parent), m_host(host),
      m_connectionSettingsFile(ConnectionSettingsFile::besideSettings(m_settingsFile.path()))
{
    m_mail = new SmtpConversation(this);
    m_mail->setObjectName(QStringLiteral("Mail"));
    connect(m_mail, &SmtpConversation::dataArrived, this,
            [this](const QByteArray &chunk) { m_host->showReceived(chunk); });
    connect(m_mail, &SmtpConversation::socketError, this, &Broadcast::onMailError);
    // Made once rather than at every delivery: they log only while deliver()
    // waits for the conversation.
    connectStepLog(
        m_mail, this, [this] { return m_stepRecipient; },
        [this](const QString &line) {
            // m_deliveryWait is null outside deliver(), which drops the steps a conversation
            // reports when nobody waits for it.
            if (m_deliveryWait)
                log(line);
        },
        &m_lastEnd.problem);
    // Hands the result over to deliver(). The outcome is stored before the loop is told to quit,
    // because deliver() reads it as soon as its wait returns.
    connect(m_mail, &SmtpConversation::finished, this, [this](DeliveryOutcome result) {
        if (!m_deliveryWait)
            return;
        m_deliveryOutcome = result;
        m_deliveryWait->quit();
    });
    m_lastEnd.conversation = m_mail;
    m_mailboxHost = std::make_unique<MailboxHost>(this);
    m_mailboxCheck = new MailboxCheck(m_mailboxHost.get(), this);
    m_mailboxCheck->setObjectName(QStringLiteral("MailboxCheck"));
    m_mailboxCheck->setConnectionSettingsFile(m_connectionSettingsFile);
}

// MailboxHost is a complete type only from its definition above, and destroying one needs the
// complete type.
Broadcast::~Broadcast() = default;

// What depends on the path follows it: the connection settings are looked for beside the new file,
// and the mailbox check is given them too. The server and sender read earlier stay in place until
// loadSettings runs.
void Broadcast::setSettingsFile(const SettingsFile &file)
{
    m_settingsFile = file;
    m_connectionSettingsFile = ConnectionSettingsFile::besideSettings(file.path());
    m_mailboxCheck->setConnectionSettingsFile(m_connectionSettingsFile);
}

// A value the file does not have leaves the member as it was: a file with only a server changes
// m_server and keeps the sender's name and address. This runs again for each message composed, so
// an edit takes effect from the next one on, and settingsLoaded is emitted each time even if
// nothing changed.
void Broadcast::loadSettings()
{
    const Settings settings = m_settingsFile.ReadSettingsFile();
    m_server = settings.server.value_or(m_server);
    m_senderName = settings.senderName.value_or(m_senderName);
    m_senderAddress = settings.senderAddress.value_or(m_senderAddress);
    emit settingsLoaded();
}

// Applied to the main conversation at once. The lanes get the stored copy when laneConversations
// hands them out.
void Broadcast::setSmtpTimeouts(const SmtpTimeouts &timeouts)
{
    m_smtpTimeouts = timeouts;
    m_mail->setTimeouts(timeouts);
}

// As with the time-outs, the copy kept here is for the lanes, and also for reading a test message
// back from the mailbox.
void Broadcast::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_extraCaCertificates = certificates;
    m_mail->setExtraCaCertificates(certificates);
}

bool Broadcast::isDelivering() const
{
    return m_mail->isRunning()
        || std::any_of(m_lanes.cbegin(), m_lanes.cend(),
                       [](const SmtpConversation *lane) { return lane->isRunning(); });
}

// 0 stands for no broadcast on record: outside a walk, or in one that keeps no record.
// addReturnTokens relies on real ids being greater than 0.
qint64 Broadcast::currentBroadcast() const
{
    return m_record ? m_record->currentBroadcast() : 0;
}

// An empty string means a broadcast may start. m_running is also set during the mailbox check that
// precedes a broadcast, so a second click is refused then as well.
QString Broadcast::whyBusy() const
{
    // The waits of a broadcast let the button that starts one through again.
    if (m_running)
        return QStringLiteral("A broadcast is already under way");
    // The one socket carries one conversation: a broadcast waits for the test.
    if (m_sendingTest)
        return QStringLiteral("A test message is being sent: send the broadcast once it has gone.");
    return {};
}

// Makes early two of the checks that composeDelivery repeats for each message, so the user is not
// asked questions about a broadcast that could not go out. It judges the sender's address as last
// loaded, so loadSettings has to run first.
QString Broadcast::whyNoMessageCanGo() const
{
    if (!isSendableSender(m_senderAddress))
        return unsendableSenderLine();
    if (const QString why
        = ConnectionDelivery::whyUnusable(m_connectionSettingsFile.readMessageSettings());
        !why.isEmpty())
        return unusableOptionsLine(why);
    return {};
}

// Composes the message for one recipient from what the host's boxes hold at this moment and from
// m_rich, which a RichHold must have filled if there is HTML or an attachment. On failure the
// result is empty and whyNot says why.
std::optional<SmtpDelivery> Broadcast::prepareDelivery(const QString &recipient,
                                                       int messagesPerConnection,
                                                       int connectionsAtOnce, QString *whyNot,
                                                       std::optional<qint64> seq)
{
    Composition composition;
    composition.subject = m_host->subject();
    composition.body = m_host->body();
    // Send Test fills them from the address the user chose, not its own.
    composition.fieldsFrom = m_sendingTest ? m_testFieldsFrom : recipient;
    composition.rich = &m_rich;
    std::optional<SmtpDelivery> delivery = composeDelivery(
        recipient, composition, messagesPerConnection, connectionsAtOnce, whyNot);
    // Tokens come last because they need the recipient and the unsubscribe address that composing
    // has put into the delivery.
    if (delivery)
        addReturnTokens(&*delivery, seq);
    return delivery;
}

// An empty result means "send without tokens" and does not stop anything. It comes back silently
// when no mailbox is set up, and with a log line when the secret could not be had.
QByteArray Broadcast::readReturnSecret()
{
    if (!m_connectionSettingsFile.readMailbox().isSet())
        return {};
    ReturnedRecord returned;
    QByteArray secret;
    StoreError e = returned.open();
    if (!e.isError())
        e = returned.secret(&secret);
    // A secret that is empty without an error is treated like a failed read; only a real error
    // adds its text in brackets.
    if (e.isError() || secret.isEmpty()) {
        log(QStringLiteral("The messages go out without what lets their bounces and unsubscribe "
                           "requests be matched to them: their secret could not be read from "
                           "data.mdb")
            + (e.isError() ? QStringLiteral(" (") + e.message() + QLatin1Char(')') : QString())
            + QStringLiteral(". Check that data.mdb can be written."));
        return {};
    }
    return secret;
}

// Marks a message so that what comes back can be matched to it. A test gets its Message-ID part
// even without a secret; everything below that needs one.
void Broadcast::addReturnTokens(SmtpDelivery *delivery, std::optional<qint64> seq) const
{
    // A test is found in the mailbox by its Message-ID, secret or none.
    if (m_sendingTest)
        delivery->messageIdPart = m_testMessageIdPart;
    if (m_returnSecret.isEmpty())
        return;
    const qint64 broadcast = currentBroadcast();
    // Address 12 of broadcast 7 is marked with the pair {7, 12}, in the Message-ID and the
    // envelope id alike. A test has neither a seq nor a current broadcast, so the id given to it
    // above is not overwritten here.
    if (seq && broadcast > 0) {
        delivery->messageIdPart = ReturnTokens::messageIdPart(m_returnSecret, {broadcast, *seq});
        delivery->envelopeId = delivery->messageIdPart;
    }
    // Made from the secret and the address, without the broadcast, so that the preview can work
    // out the same token before any broadcast exists.
    if (!delivery->unsubscribeAddress.isEmpty())
        delivery->unsubscribeToken =
            ReturnTokens::unsubscribeToken(m_returnSecret, delivery->recipient);
}

// Builds the complete delivery without sending it. All settings are read anew, so a change between
// two addresses reaches the next one. Every refusal sets whyNot and returns nothing. It may open a
// password prompt unless the composition forbids that, as the preview does.
std::optional<SmtpDelivery> Broadcast::composeDelivery(const QString &recipient,
                                                       const Composition &composition,
                                                       int messagesPerConnection,
                                                       int connectionsAtOnce, QString *whyNot)
{
    loadSettings();
    if (!isSendableSender(m_senderAddress)) {
        *whyNot = unsendableSenderLine();
        return std::nullopt;
    }
    SmtpDelivery delivery;
    delivery.server = m_server;
    auto [connection, options] = m_connectionSettingsFile.readForDelivery();
    ConnectionDelivery::apply(connection, &delivery);
    // Has to follow apply, which fills the delivery from the connection settings: a port set on
    // this object wins over the one in the file.
    if (m_smtpPort)
        delivery.port = *m_smtpPort;
    // A preview brings its own choice about filling; a broadcast leaves it unset and the settings
    // decide. It is resolved before the options are judged and applied, so that both see the final
    // value.
    options.fillPlaceholders = composition.fillPlaceholders.value_or(options.fillPlaceholders);
    delivery.typedFillPlaceholders = options.fillPlaceholders;
    // Tested for each message although start has done it already, because the file is read again
    // here and may have changed since.
    if (const QString why = ConnectionDelivery::whyUnusable(options); !why.isEmpty()) {
        *whyNot = unusableOptionsLine(why);
        return std::nullopt;
    }
    ConnectionDelivery::applyMessageSettings(options, &delivery);
    // The files are encoded once for the send; the HTML template is made
    // again only when the typed text changes.
    const HtmlTemplate *html = nullptr;
    // Without rich content, html stays null and the message is plain text only.
    if (composition.rich) {
        if (composition.rich->hasHtml())
            html = &composition.rich->htmlFor(composition.body, options.fillPlaceholders);
        if (const auto files = composition.rich->files(); files && !files->isEmpty())
            delivery.files = files;
    }
    // Once a password has been kept, passwordFor returns it without asking, so a prompt can come
    // up for the first message but not for each one after it.
    if (connection.signIn && composition.askPassword) {
        const std::optional<QString> password = passwordFor(connection);
        if (!password) {
            *whyNot = QStringLiteral("Not sent: no password was given for the sign-in as ")
                + connection.userName;
            return std::nullopt;
        }
        delivery.password = *password;
    }
    delivery.senderName = m_senderName;
    delivery.senderAddress = m_senderAddress;
    delivery.recipient = recipient;
    delivery.subject = composition.subject;
    delivery.body = composition.body;
    // Both pairs are set before any filling and hold the same text at this point. The placeholders
    // are filled into the delivery further down, so these lines must stay above that.
    delivery.typedSubject = composition.subject;
    delivery.typedBody = composition.body;
    if (composition.missing)
        composition.missing->clear();
    // The subject, body and HTML are filled for this one recipient. An address without stored
    // fields is not an error here; what it lacks can be collected in composition.missing.
    if (options.fillPlaceholders) {
        // Read at this delivery: an edit of the fields reaches the
        // messages not yet sent.
        FieldValues values;
        // With no address to take fields from, as in a test where none was chosen, the values stay
        // empty and the store is not opened.
        if (!composition.fieldsFrom.isEmpty()) {
            // Made at the first message that needs fields and reused for the later ones.
            if (!m_fields)
                m_fields = std::make_unique<DataControl>();
            if (const StoreError e = m_fields->fieldsOf(composition.fieldsFrom, &values);
                e.isError()) {
                *whyNot = QStringLiteral("Not sent: the fields to fill in could not be read. ")
                    + e.message();
                return std::nullopt;
            }
        }
        const QString email = composition.fieldsFrom.isEmpty() ? recipient : composition.fieldsFrom;
        if (const QString why =
                m_fill.apply(&delivery, email, values, composition.missing, html);
            !why.isEmpty()) {
            *whyNot = why;
            return std::nullopt;
        }
    } else if (html) {
        // Without filling, the template goes out as it stands; with filling, the branch above has
        // given it to m_fill instead.
        delivery.html = html->text();
    }
    // A multipart message takes what EHLO offers: SIZE above all.
    if (!delivery.html.isEmpty() || delivery.files)
        delivery.extended = true;
    // One message a connection is the conversation as it always was; more
    // take what the server offers to save round trips.
    delivery.messagesPerConnection = std::max(1, messagesPerConnection);
    // A messagesPerConnection of 0 or less has just been raised to 1. One message on one
    // connection leaves chunking off; 5 messages on one connection, or 1 message on each of 3
    // connections, turn it on.
    delivery.chunking = delivery.messagesPerConnection > 1 || connectionsAtOnce > 1;
    // Comes last because it judges the finished message: a filled-in field can make a text
    // unsendable that was acceptable as typed.
    if (const QString unsendable = SmtpConversation::whyUnsendable(delivery); !unsendable.isEmpty()) {
        *whyNot = unsendable;
        return std::nullopt;
    }
    return delivery;
}

// Turns the signals of a conversation into log lines. The recipient is a function, called at each
// step, because one conversation serves many addresses in turn. The connections end with the
// context object, and the target of problem must stay valid until then.
void Broadcast::connectStepLog(SmtpConversation *conversation, QObject *context,
                               const std::function<QString()> &recipient,
                               const std::function<void(const QString &)> &logLine, QString *problem)
{
    connect(conversation, &SmtpConversation::connected, context, [this, logLine] {
        logLine(QStringLiteral("Connected to ") + m_server);
        logLine(QStringLiteral("Sending Response"));
    });
    connect(conversation, &SmtpConversation::accepted, context,
            [this, logLine, recipient](SmtpConversation::State step) {
        switch (step) {
        // Either greeting gives the same line, so the log does not show which of the two was used.
        case SmtpConversation::State::Helo:
        case SmtpConversation::State::Ehlo:
            logLine(QStringLiteral("Response Recieved"));
            break;
        case SmtpConversation::State::MailFrom:
            logLine(QStringLiteral("Sender's email address is ") + m_senderAddress);
            break;
        case SmtpConversation::State::RcptTo:
            logLine(QStringLiteral("Sending mail to ") + recipient());
            break;
        // The remaining steps either have a signal of their own below or are not logged.
        default:
            break;
        }
    });
    connect(conversation, &SmtpConversation::tlsStarted, context,
            [logLine](const QString &description) {
        logLine(QStringLiteral("TLS started (") + description + QLatin1Char(')'));
    });
    connect(conversation, &SmtpConversation::signedIn, context, [logLine](const QString &userName) {
        logLine(QStringLiteral("Signed in as ") + userName);
    });
    connect(conversation, &SmtpConversation::messageSent, context,
            [logLine] { logLine(QStringLiteral("Sending Mail Message")); });
    connect(conversation, &SmtpConversation::problem, context,
            [logLine, problem](const QString &text) {
        // The record keeps the server's words as they came; the log line,
        // built around them, shows them escaped.
        *problem = text;
        logLine(VisibleText::escaped(text));
    });
}

// Sends to a single address outside a walk, with no record and no sequence number. A file that
// cannot be read is logged, and nothing goes out.
DeliveryOutcome Broadcast::sendOne(const QString &recipient)
{
    // Send Test has read the files already.
    if (m_richHeld)
        return deliver(recipient, DeliverySteps());
    const RichContent rich = readRichContent(m_host->body());
    if (!rich.problem().isEmpty()) {
        for (const QString &line : richNotReadLines(rich.problem(), kNothingSent))
            log(line);
        return DeliveryOutcome::NotDelivered;
    }
    // Lives until deliver has returned, so the files stay in place for the whole conversation.
    RichHold hold(&m_rich, &m_richHeld, rich);
    return deliver(recipient, DeliverySteps());
}

// Returns empty content at once when neither an HTML version nor an attachment is set. A file that
// cannot be read does not show as a failure here: callers have to look at problem() before using
// the result.
RichContent Broadcast::readRichContent(const QString &typedBody) const
{
    const MessageSettings options = m_connectionSettingsFile.readMessageSettings();
    const QStringList attachments = m_connectionSettingsFile.readAttachments();
    if (options.htmlVersion == MessageSettings::HtmlVersion::None && attachments.isEmpty())
        return {};
    return RichContent::prepare(options, attachments, typedBody);
}

// What is stored with a broadcast so that it can be continued alike. The files come from the
// content given, while the reply address and the list id are taken from the settings as they are
// now, also when an older broadcast is resumed.
VersionExtras Broadcast::recordedExtras(const RichContent &rich) const
{
    const MessageSettings options = m_connectionSettingsFile.readMessageSettings();
    VersionExtras extras = rich.extras();
    extras.replyTo = options.replyTo;
    extras.listId = ConnectionDelivery::listIdLine(options);
    return extras;
}

// True means go on, either because the user said yes or because there was nothing to ask.
bool Broadcast::askAboutRichContent(const RichContent &rich, const AddressArray &addresses,
                                    const QString &subject, const QString &body,
                                    bool fillPlaceholders)
{
    if (rich.isPlain())
        return true;
    // One message as the first address gets it: the sizes differ little
    // from one address to the next.
    qint64 messageSize = 0;
    qint64 htmlSize = 0;
    // With an empty list there is no first address to measure, and both sizes stay 0.
    if (!addresses.isEmpty()) {
        const MessagePreview first =
            previewWith(addresses.first(), subject, body, fillPlaceholders, rich);
        messageSize = first.source.size();
        // Counted in UTF-8 bytes, not in QString units: "é" is one unit but two bytes.
        htmlSize = first.html.toUtf8().size();
    }
    const QString question = rich.question(messageSize, htmlSize);
    return question.isEmpty() || m_host->askYesNo(question);
}

// Sends one message over the main conversation and returns when that has ended. The steps let a
// walk hook in: beforeStart can still refuse with nothing sent, and whileConnecting runs once the
// conversation has started. Other code runs during the wait, so members may have changed when it
// returns.
DeliveryOutcome Broadcast::deliver(const QString &recipient, const DeliverySteps &steps)
{
    if (m_mail->isRunning())
        return DeliveryOutcome::NotDelivered; // one socket, one conversation

    // A cancel meant for an earlier delivery must not end this one.
    m_cancelRequested = false;
    emit deliveryStarted();
    // Assigned into the existing member, whose problem field the step log writes to by address. It
    // must come before prepareDelivery, which puts its refusal in that same field.
    m_lastEnd = DeliveryEnd{m_mail, false, {}, {}, 0};
    const std::optional<SmtpDelivery> delivery =
        prepareDelivery(recipient, steps.messagesPerConnection, steps.connectionsAtOnce,
                        &m_lastEnd.problem, steps.seq);
    if (!delivery) {
        log(m_lastEnd.problem);
        return DeliveryOutcome::NotDelivered;
    }
    // When this refuses, conversationStarted is still false, which tells such an end from one that
    // happened while talking to the server.
    if (steps.beforeStart && !steps.beforeStart(*delivery, &m_lastEnd))
        return DeliveryOutcome::NotDelivered;

    // A connection kept from the last address already said all this.
    if (!m_mail->hasConnectionFor(*delivery)) {
        log(QStringLiteral("Connecting to the server"));
        log(QStringLiteral("Please wait....."));
    }

    // The conversation's steps are logged as they happen while this waits
    // (connectStepLog, made once). It sleeps in the event loop until the
    // conversation ends: replies, Cancel, the caller's windows and its
    // closing all run meanwhile.
    QEventLoop wait;
    // Put back at the end. Between deliveries the value is null, and that is how the handlers made
    // in the constructor know to ignore signals.
    QEventLoop *const outerWait = m_deliveryWait;
    // Set before start(), since a conversation that ends inside start() would otherwise report its
    // result to nobody.
    m_deliveryWait = &wait;
    m_stepRecipient = recipient;
    // The answer if the loop ends without the conversation having reported a result.
    m_deliveryOutcome = DeliveryOutcome::NotDelivered;
    m_lastEnd.conversationStarted = true;
    m_mail->start(*delivery);
    // The broadcast writes the last address's outcome while this connection
    // comes up: no reply of this conversation is read before it is written.
    if (steps.whileConnecting && !steps.whileConnecting())
        m_mail->cancel();
    // The conversation may be over already, ended inside start() or by the cancel above. Its
    // quit() came before exec() and has no lasting effect, so entering the loop now could wait
    // forever.
    if (m_mail->isRunning())
        wait.exec();
    const DeliveryOutcome outcome = m_deliveryOutcome;
    m_deliveryWait = outerWait;

    if (outcome == DeliveryOutcome::Delivered)
        log(QStringLiteral("Mail Successfully Sent"));
    return outcome;
}

void Broadcast::onMailError(QAbstractSocket::SocketError error, const QString &description)
{
    // A connection left open after a cancelled delivery is closed by the
    // server in time: that is no error worth a line.
    if (error == QAbstractSocket::RemoteHostClosedError && !m_mail->isRunning())
        return;
    // Kept for testOutcomeLine, which uses it when the server gave no reply to quote.
    if (m_mail->isRunning())
        m_lastEnd.socketError = description;
    // Qt's error number comes first: a refused connection starts with "0 : ".
    log(QString::number(static_cast<int>(error)) + QStringLiteral(" : ") + description);
}

// Takes a click on Send Mail through to the walk. Each check or question that fails returns at
// once, and no message goes out before walk is called, so a new check belongs above that call. An
// unfinished broadcast of the same message can be continued instead of starting over.
void Broadcast::start(const AddressArray &listed)
{
    if (const QString busy = whyBusy(); !busy.isEmpty()) {
        log(busy);
        return;
    }
    // Before the question: a Yes should start the sending, and the address is
    // mended in the Users window, after which the user clicks again anyway.
    loadSettings();
    if (const QString why = whyNoMessageCanGo(); !why.isEmpty()) {
        log(why);
        return;
    }
    // The list as the mailbox leaves it: the do-not-mail list is read after.
    const AddressArray addresses = checkMailboxBefore(listed);
    // Taken after the mailbox check, whose event loop lets the user go on editing, so the checks,
    // questions and record below use the text as it stands after that wait.
    const QString subject = m_host->subject();
    const QString body = m_host->body();
    // Every file is read now, once: what goes out is what they hold now.
    const RichContent rich = readRichContent(body);
    if (!rich.problem().isEmpty()) {
        for (const QString &line : richNotReadLines(rich.problem(), kNothingSent))
            log(line);
        return;
    }
    // Stays empty when placeholders are not to be filled, and has_value() serves below as that yes
    // or no.
    std::optional<FillCheck> check;
    if (!placeholdersFillable(subject, body, rich, &check))
        return;
    QSet<QString> doNotMail;
    if (!readDoNotMail(&doNotMail))
        return;
    QHash<QString, QString> skips;
    // Without a record there is no lock to take and no broadcast to resume. The conditions run
    // from left to right, so the password is asked for only after the final Yes.
    if (!m_keepsRecord) {
        if (askAboutUnfit(check, addresses, &skips)
            && askAboutRichContent(rich, addresses, subject, body, check.has_value())
            && m_host->askYesNo(usualQuestion(addresses.size())) && haveSignInPassword())
            walk(nullptr, addresses, doNotMail, skips, rich);
        return;
    }

    // No record, no sending: the record is what keeps a resume from mailing
    // anyone twice. Nor while another copy sends from the list: its walk
    // would look unfinished. The lock outlives the record.
    BroadcastLock lock;
    // Locals are destroyed in reverse order, so the record, declared after the lock, closes while
    // the lock is still held.
    DeliveryRecord record;
    if (const StoreError e = record.open(); e.isError()) {
        m_host->inform(notStartedMessage(e));
        return;
    }
    // The lock needs the path of the opened record, and must be held before resumeOffer looks for
    // an unfinished broadcast.
    if (!ownBroadcastOfList(&lock, record.path(), m_host))
        return;
    const bool fillPlaceholders = check.has_value();
    std::optional<ResumeOffer> offer;
    if (const StoreError e = record.resumeOffer(subject, body, addresses, &offer, fillPlaceholders);
        e.isError()) {
        m_host->inform(notStartedMessage(e));
        return;
    }
    if (!askAboutRichContent(rich, addresses, subject, body, fillPlaceholders))
        return;
    // A No falls through to a new broadcast to the whole list, which asks its own question.
    if (offer && m_host->askYesNo(resumeQuestion(*offer))) {
        // The rest of a broadcast carries the files its first addresses had.
        RichContent resumed = rich;
        VersionExtras recorded;
        if (const StoreError e = record.latestExtras(offer->broadcast.id, &recorded);
            e.isError()) {
            m_host->inform(notStartedMessage(e));
            return;
        }
        // With nothing recorded, the content read from the settings just now is used.
        if (!recorded.isEmpty()) {
            resumed = RichContent::prepareRecorded(recorded, body, fillPlaceholders);
            if (!resumed.problem().isEmpty()) {
                m_host->inform(resumed.problem());
                return;
            }
        }
        // Only the remaining addresses are checked for missing fields: the others are not sent to,
        // so their gaps do not matter.
        if (!askAboutUnfit(check, offer->remaining, &skips) || !haveSignInPassword())
            return;
        // Given resumed, not rich, so the record names the files that really go out.
        record.setVersionExtras(recordedExtras(resumed));
        if (const StoreError e = record.continueBroadcast(offer->broadcast.id, offer->remaining);
            e.isError()) {
            m_host->inform(notStartedMessage(e));
            return;
        }
        // The lock can name the broadcast only now, because the record has a current one only once
        // continueBroadcast has succeeded.
        lock.setBroadcast(record.currentBroadcast());
        walk(&record, offer->remaining, doNotMail, skips, resumed);
        return;
    }

    // The password comes last, so a user who answers No is not asked for it.
    if (!askAboutUnfit(check, addresses, &skips)
        || !m_host->askYesNo(usualQuestion(addresses.size())) || !haveSignInPassword())
        return;
    record.setVersionExtras(recordedExtras(rich));
    if (const StoreError e = record.startBroadcast(subject, body, addresses, fillPlaceholders);
        e.isError()) {
        m_host->inform(notStartedMessage(e));
        return;
    }
    lock.setBroadcast(record.currentBroadcast());
    walk(&record, addresses, doNotMail, skips, rich);
}

// Starts a new broadcast, with the last subject and body of an earlier one, to those of its
// addresses that failed and may still be mailed. The checks are those of start, but there is no
// mailbox check and no resume question.
void Broadcast::sendAgainToFailed(qint64 broadcast)
{
    if (const QString busy = whyBusy(); !busy.isEmpty()) {
        log(busy);
        return;
    }
    BroadcastLock lock;
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    QVector<RecordedDelivery> deliveries;
    // Carries the first error through the steps below: each one runs only if none before it
    // failed, and a single place reports it.
    StoreError failure = record.open();
    if (!failure.isError() && !ownBroadcastOfList(&lock, record.path(), m_host))
        return;
    if (!failure.isError())
        failure = record.broadcasts(&broadcasts);
    if (!failure.isError())
        failure = record.deliveries(broadcast, &deliveries);
    if (failure.isError()) {
        m_host->inform(notStartedMessage(failure));
        return;
    }
    // May be the end iterator when the id is unknown; it is not dereferenced until that has been
    // ruled out below.
    const auto message = std::find_if(broadcasts.cbegin(), broadcasts.cend(),
                                      [&](const BroadcastSummary &b) { return b.id == broadcast; });
    // Only those still on the list as it is now, and not on the do-not-mail
    // list: Remove Refused... and Remove take people off before this.
    DataControl list;
    QSet<QString> doNotMail;
    StoreError unread = list.Refresh();
    if (!unread.isError())
        unread = list.doNotMailKeys(&doNotMail);
    if (unread.isError()) {
        m_host->inform(listNotReadMessage(unread));
        return;
    }
    // Compared by match key rather than by spelling, the same key that is used for the failed
    // addresses below.
    QSet<QString> listed;
    for (const QString &address : list.Recordset().readToTheEnd())
        listed.insert(SubscriberAddress::matchKey(address));
    QStringList addresses;
    int gone = 0;
    int onDoNotMail = 0;
    for (const RecordedDelivery &row : deliveries) {
        // Rows with no outcome yet are passed over; only a recorded failure is sent again.
        if (!row.outcome || !RecordedOutcomes::isFailed(*row.outcome))
            continue;
        const QString key = SubscriberAddress::matchKey(row.address);
        // Tested before the list, so an address that is both off the list and on the do-not-mail
        // list is counted once, under do-not-mail. Of 5 failed addresses with 1 do-not-mail and 1
        // gone, 3 are sent to and the counts add up to 5.
        if (doNotMail.contains(key))
            ++onDoNotMail;
        else if (!listed.contains(key))
            ++gone;
        else
            addresses.append(row.address);
    }
    // Keeps two cases apart: here nothing failed, or the broadcast is unknown; below, some
    // addresses failed but all of them are left out.
    if (message == broadcasts.cend() || (addresses.isEmpty() && gone + onDoNotMail == 0)) {
        m_host->inform(QStringLiteral("No address of that broadcast failed: there is nobody to "
                                      "send it to again."));
        return;
    }
    if (addresses.isEmpty()) {
        m_host->inform(nobodyLeftMessage(gone, onDoNotMail));
        return;
    }
    loadSettings();
    if (const QString why = whyNoMessageCanGo(); !why.isEmpty()) {
        log(why);
        return;
    }
    // The files that broadcast sent, as it sent them; a plain one goes as
    // the settings make it now.
    VersionExtras recorded;
    if (const StoreError e = record.latestExtras(broadcast, &recorded); e.isError()) {
        m_host->inform(notStartedMessage(e));
        return;
    }
    // Whether to fill is decided by the settings now, not by what the earlier broadcast did.
    const bool fillPlaceholders = m_connectionSettingsFile.readMessageSettings().fillPlaceholders;
    const RichContent rich = recorded.isEmpty()
        ? readRichContent(message->lastBody)
        : RichContent::prepareRecorded(recorded, message->lastBody, fillPlaceholders);
    if (!rich.problem().isEmpty()) {
        // Problems with files named in the settings go to the log line by line, as in start. A
        // problem with the recorded files is shown to the user instead.
        if (recorded.isEmpty())
            for (const QString &line : richNotReadLines(rich.problem(), kNothingSent))
            log(line);
        else
            m_host->inform(rich.problem());
        return;
    }
    std::optional<FillCheck> check;
    QHash<QString, QString> skips;
    if (!placeholdersFillable(message->lastSubject, message->lastBody, rich, &check)
        || !askAboutUnfit(check, addresses, &skips))
        return;
    if (!askAboutRichContent(rich, addresses, message->lastSubject, message->lastBody,
                             check.has_value()))
        return;
    QString question = usualQuestion(addresses.size());
    if (gone + onDoNotMail > 0)
        question += QStringLiteral("\r\n") + leftOutLine(gone, onDoNotMail);
    if (!m_host->askYesNo(question) || !haveSignInPassword())
        return;
    record.setVersionExtras(recordedExtras(rich));
    // The boxes show the message that goes out: the one it sent last.
    m_host->showMessage(message->lastSubject, message->lastBody);
    // prepareDelivery takes the text from the host for each message, so the boxes must already
    // show the old message, as they now do, before the walk begins. The record is given the same
    // text.
    if (const StoreError e = record.startBroadcast(message->lastSubject, message->lastBody,
                                                   addresses, check.has_value());
        e.isError()) {
        m_host->inform(notStartedMessage(e));
        return;
    }
    lock.setBroadcast(record.currentBroadcast());
    walk(&record, addresses, doNotMail, skips, rich);
}

// Asks before the walk so that no prompt is needed at its first message: passwordFor keeps the
// answer, and composeDelivery finds it there.
bool Broadcast::haveSignInPassword()
{
    // The sign-in's password, before any conversation: asked for once.
    const ConnectionSettings connection = m_connectionSettingsFile.read();
    if (connection.signIn && !passwordFor(connection)) {
        log(QStringLiteral("Broadcast cancelled: no password was given for the sign-in"));
        return false;
    }
    return true;
}

// Reads the mailbox first and returns the list without the addresses this check removed. A check
// that fails or is cancelled is logged but does not hold the broadcast back.
AddressArray Broadcast::checkMailboxBefore(const AddressArray &addresses)
{
    // With no mailbox set up, or a check already running, the list is returned unchanged and
    // nothing is waited for.
    if (!m_connectionSettingsFile.readMailbox().isSet() || m_mailboxCheck->isRunning())
        return addresses;
    // Send Mail is refused meanwhile: the check is part of this broadcast.
    m_running = true;
    QEventLoop wait;
    connect(m_mailboxCheck, &MailboxCheck::finished, &wait, &QEventLoop::quit);
    m_mailboxCheck->startBeforeBroadcast();
    // The check can be over before startBeforeBroadcast returns. Its finished signal has then
    // passed, and waiting for it would not end.
    if (m_mailboxCheck->isRunning()) {
        m_host->mailboxCheckStarted(m_mailboxCheck);
        wait.exec();
    }
    m_running = false;
    const MailboxCheckResult &result = m_mailboxCheck->result();
    if (!result.completed) {
        QString why = result.cancelled ? QStringLiteral("cancelled") : result.problem;
        // Drops the lead-in that the log line gives anyway: "The mailbox was not read: no answer."
        // becomes "no answer", which fits inside the brackets.
        if (why.startsWith(QLatin1String("The mailbox was not read: ")))
            why = why.mid(int(qstrlen("The mailbox was not read: ")));
        while (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        const QString last = result.lastRead.isValid()
            ? QLocale::system().toString(result.lastRead.toLocalTime(), QLocale::ShortFormat)
            : QStringLiteral("never");
        // Both texts go into one arg call. With two chained calls, a "%2" inside the reason would
        // be replaced by the date.
        log(QStringLiteral("The mailbox was not read before this broadcast (%1); it was last read "
                           "%2. The broadcast goes on.")
                .arg(why, last));
    }
    // Removals count even when the check did not complete, since those changes were made before it
    // ended.
    QSet<QString> removed;
    for (const AddressChange &change : result.changes) {
        if (change.action == AddressChange::Action::Removed)
            removed.insert(SubscriberAddress::matchKey(change.address));
    }
    if (removed.isEmpty())
        return addresses;
    // Built anew in the same order. Each entry is trimmed before its key is made, so spaces around
    // an address do not hide it from the removed ones.
    AddressArray left;
    for (const QString &address : addresses) {
        if (!removed.contains(SubscriberAddress::matchKey(address.trimmed())))
            left.append(address);
    }
    return left;
}

// A false return has to end the sending: with an empty set instead, nobody would be held back.
bool Broadcast::readDoNotMail(QSet<QString> *keys)
{
    DataControl list;
    if (const StoreError e = list.doNotMailKeys(keys); e.isError()) {
        m_host->inform(listNotReadMessage(e));
        return false;
    }
    return true;
}

// Checks the templates against the fields the list has. True with an empty check means filling is
// off; true with a value gives askAboutUnfit what it needs for single addresses; false means the
// reason has been told and nothing may be sent.
bool Broadcast::placeholdersFillable(const QString &subject, const QString &body,
                                     const RichContent &rich, std::optional<FillCheck> *check)
{
    check->reset();
    const MessageSettings options = m_connectionSettingsFile.readMessageSettings();
    if (!options.fillPlaceholders)
        return true;
    FillCheck &fill = check->emplace(FillCheck{PlaceholderCheck(subject, body, options), {}});
    if (rich.hasHtml())
        fill.check.addHtml(rich.htmlFor(body, true));
    // Only the fields the templates use, for the check and for the question.
    DataControl list;
    // Templates that use no named field need nothing from the store, and fill.fields stays empty.
    if (!fill.check.nameKeys().isEmpty()) {
        if (const StoreError e = list.allFields(&fill.fields, fill.check.nameKeys());
            e.isError()) {
            m_host->inform(fieldsNotReadMessage(e));
            return false;
        }
    }
    // The union over all addresses: a field counts as present as soon as one address has it.
    // Addresses that lack it are left to askAboutUnfit.
    QSet<QString> present;
    for (const FieldValues &values : std::as_const(fill.fields))
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            present.insert(it.key());
    if (fill.check.whyNotFillable(present.values()).isEmpty())
        return true;
    // The line that stops it names every field of the list.
    QStringList fieldNames;
    if (const StoreError e = list.fieldNames(&fieldNames); e.isError()) {
        m_host->inform(fieldsNotReadMessage(e));
        return false;
    }
    log(fill.check.whyNotFillable(fieldNames));
    return false;
}

// Asks what to do with addresses that the message cannot be filled in for. Only Cancel and a
// missing answer to it matter to the caller as false; otherwise skips names those to pass over,
// and is empty if there are none.
bool Broadcast::askAboutUnfit(const std::optional<FillCheck> &check,
                              const AddressArray &addresses, QHash<QString, QString> *skips)
{
    skips->clear();
    if (!check)
        return true;
    const PlaceholderCheck::Findings findings = check->check.check(addresses, check->fields);
    if (findings.isEmpty())
        return true;
    // The host returns a position among the answers offered, so answerAt must be given the same
    // findings to turn it back into its meaning.
    const int chosen = m_host->askChoice(PlaceholderCheck::question(findings),
                                         PlaceholderCheck::answers(findings));
    const PlaceholderCheck::Answer answer = PlaceholderCheck::answerAt(findings, chosen);
    if (answer == PlaceholderCheck::Answer::Cancel)
        return false;
    *skips = PlaceholderCheck::skips(findings, answer);
    return true;
}

// Does the sending for start and sendAgainToFailed, and returns when it has ended or was stopped.
// The record belongs to the caller and may be null, in which case nothing is recorded.
void Broadcast::walk(DeliveryRecord *record, const AddressArray &addresses,
                     const QSet<QString> &doNotMail, const QHash<QString, QString> &skips,
                     const RichContent &rich)
{
    // Must be in place before the first message is composed, as prepareDelivery reads m_rich.
    RichHold hold(&m_rich, &m_richHeld, rich);
    m_running = true;
    m_stopRequested = false;
    m_record = record;
    m_host->broadcastRunning(true);
    // Read once and used for the whole broadcast, so a secret that cannot be read is logged once
    // and not for each address.
    m_returnSecret = readReturnSecret();
    StoreError failure;
    {
        BroadcastWalk walk(*this, record, addresses);
        walk.setDoNotMail(doNotMail);
        walk.setSkips(skips);
        walk.run();
        failure = walk.recordFailure();
        // When the record could not be written during the walk, closing it is not tried. Otherwise
        // endBroadcast is told whether the walk was stopped, and its own failure is reported the
        // same way.
        if (failure.isError())
            log(QStringLiteral("Broadcast stopped: the delivery record cannot be written."));
        else if (record)
            failure = record->endBroadcast(walk.stopped());
    }
    // The record goes away with the caller, so no pointer to it may stay behind; currentBroadcast
    // gives 0 again from here on.
    m_record = nullptr;
    m_returnSecret.clear();
    m_host->broadcastRunning(false);
    m_running = false;
    // Comes after the flags are reset, so a click on Send Mail, as the message advises, is not
    // refused as busy.
    if (failure.isError())
        m_host->inform(failure.message()
                       + QStringLiteral(" The broadcast was stopped, so that nobody is sent the "
                                        "message without a record of it. Once the file can be "
                                        "written, click Send Mail to continue it."));
}

// Waits until the pace clock reaches the given time, and returns false if stop or cancel cut the
// wait short. A time already past gives true at once. The loop tests the clock again after each
// wake-up, so waking too early only leads to another wait.
bool Broadcast::waitUntil(qint64 time)
{
    // A timer wakes the loop: no CPU meanwhile, and Cancel, the windows and
    // closing all run.
    while (m_paceClock->now() < time) {
        QEventLoop wait;
        m_paceWait = &wait;
        m_paceWaitInterrupted = false;
        // Only the time still left is asked for: at 1000 with a target of 4000, the clock wakes
        // the loop after 3000.
        m_paceClock->wakeAfter(time - m_paceClock->now(), [&wait] { wait.quit(); });
        wait.exec();
        // The callback refers to the local wait, so the timer must be stopped before that loop
        // object is destroyed, also after an interruption.
        m_paceClock->stop();
        m_paceWait = nullptr;
        if (m_paceWaitInterrupted)
            return false;
    }
    return true;
}

// Without a wait under way this does nothing and leaves no mark, so a later wait is not cut short
// by it.
void Broadcast::interruptPaceWait()
{
    if (m_paceWait) {
        m_paceWaitInterrupted = true;
        m_paceWait->quit();
    }
}

// The limit is 60000 ms: a wait of 59 seconds keeps the connections open, one of 60 seconds or
// more closes them first.
void Broadcast::endIdleConnectionsBefore(qint64 time)
{
    // A server drops a connection left idle for long (RFC 5321 gives it five
    // minutes); a long wait for the pace starts on a new one.
    if (time - m_paceClock->now() < 60 * 1000)
        return;
    m_mail->endConnection();
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->endConnection();
}

// Returns the first count lanes, making only those that do not exist yet. They are kept for later
// broadcasts, and the pointers stay valid because the vector holds the objects through unique_ptr.
std::vector<SmtpConversation *> Broadcast::laneConversations(int count)
{
    while (int(m_laneConversations.size()) < count) {
        // Owned by the vector, with this object as QObject parent too. The members are destroyed
        // before the QObject base, and a child that is deleted leaves its parent's list, so it is
        // not deleted twice.
        m_laneConversations.push_back(std::make_unique<SmtpConversation>(this));
        // The size is taken after the new one was added, so the names begin with Lane1.
        m_laneConversations.back()->setObjectName(
            QStringLiteral("Lane") + QString::number(m_laneConversations.size()));
    }
    std::vector<SmtpConversation *> lanes;
    for (int i = 0; i < count; ++i) {
        SmtpConversation *lane = m_laneConversations[size_t(i)].get();
        // Set on each call, also for lanes made earlier, since the values may have changed since
        // they were last used.
        lane->setTimeouts(m_smtpTimeouts);
        lane->setExtraCaCertificates(m_extraCaCertificates);
        lanes.push_back(lane);
    }
    return lanes;
}

// The gentle end: unlike cancel, it leaves the conversations alone and ends only the waits between
// them.
void Broadcast::stop()
{
    // The conversation under way ends as it would; the walk ends after it,
    // or now when it waits.
    m_stopRequested = true;
    interruptPaceWait();
    if (m_connectionsWait)
        m_connectionsWait->quit();
}

// Ends what is under way, whichever of the waits it is in. The flag comes first because the code
// behind these waits reads it once they return.
void Broadcast::cancel()
{
    m_cancelRequested = true;
    m_mail->cancel(); // ends the delivery under way, if any
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->cancel();
    // A broadcast waiting for its pace or a retry: the waiting address ends.
    interruptPaceWait();
    // Send Test's look-ups: the test ends before its conversation.
    if (m_lookupWait)
        m_lookupWait->quit();
    // Its wait for the message in the mailbox.
    if (m_readBack)
        m_readBack->cancel();
}

void Broadcast::abort()
{
    if (m_readBack)
        m_readBack->cancel();
    m_mail->abort();
    for (SmtpConversation *lane : std::as_const(m_lanes))
        lane->abort();
}

// Settings are loaded first because both the account and the prompt are made from m_server. After
// a change of server, the password kept for the old account is not used for the new one.
std::optional<QString> Broadcast::passwordFor(const ConnectionSettings &connection)
{
    loadSettings();
    return passwordOf(ConnectionDelivery::passwordAccount(connection, m_server),
                      connection.rememberPassword,
                      QStringLiteral("The password for signing in as %1 at %2:")
                          .arg(connection.userName, m_server),
                      QStringLiteral("the password"));
}

QString Broadcast::mailboxPasswordPrompt(const MailboxSettings &mailbox)
{
    return QStringLiteral("The password of the mailbox %1 at %2, to read what comes back:")
        .arg(mailbox.userName, mailbox.server.trimmed());
}

std::optional<QString> Broadcast::mailboxPasswordFor(const MailboxSettings &mailbox)
{
    return passwordOf(mailbox.account(), mailbox.rememberPassword, mailboxPasswordPrompt(mailbox),
                      QStringLiteral("the mailbox's password"));
}

// Looks in memory, then in the keyring if the password is to be remembered, and asks the user
// last. An answer is kept in memory either way. The result is empty only when the user gives no
// password.
std::optional<QString> Broadcast::passwordOf(const QString &account, bool remembered,
                                             const QString &prompt, const QString &which)
{
    if (const std::optional<QString> kept = m_passwords.kept(account))
        return kept;
    // True only when the keyring was reached and has no entry for the account. That is the one
    // case where the typed password is written to it; an unreachable keyring is logged and left
    // alone.
    bool keyringAnswers = false;
    if (remembered && m_passwords.hasKeyring()) {
        const Keyring::Result read = m_passwords.readRemembered(account);
        if (read.status == Keyring::Result::Ok) {
            m_passwords.keep(account, read.password);
            return read.password;
        }
        keyringAnswers = read.status == Keyring::Result::NotFound;
        if (!keyringAnswers)
            log(QStringLiteral("The keyring cannot be reached (") + read.error
                + QStringLiteral("): ") + which
                + QStringLiteral(" is asked for and kept in memory until Quillora ends."));
    }
    const std::optional<QString> typed = m_host->askPassword(prompt);
    // Tests whether there was an answer at all, not whether the text is empty.
    if (!typed)
        return std::nullopt;
    m_passwords.keep(account, *typed);
    if (keyringAnswers) {
        const Keyring::Result written = m_passwords.remember(account, *typed);
        if (written.status != Keyring::Result::Ok) {
            QString what = which;
            // The callers pass a phrase such as "the password", which begins a sentence here.
            // Taking its first character needs a text that is not empty.
            what[0] = what[0].toUpper();
            log(what + QStringLiteral(" could not be kept in the keyring (") + written.error
                + QStringLiteral("); it is kept in memory until Quillora ends."));
        }
    }
    return typed;
}

// Also looks at the conversation itself, because one can be running without either flag being set.
QString Broadcast::whyTestIsBusy() const
{
    if (m_running || m_sendingTest || m_mail->isRunning())
        return QStringLiteral("Test message not sent: a broadcast is under way; send the test "
                              "once it has ended.");
    return {};
}

// Sends one message to the given address, with a check of the sender's domain before it and, if it
// went to the mailbox's own address, a look for it there after. An empty result means the test was
// not begun; otherwise the result holds the outcome and the findings.
std::optional<Broadcast::TestResult> Broadcast::sendTest(const QString &recipient)
{
    if (const QString busy = whyTestIsBusy(); !busy.isEmpty()) {
        log(busy);
        return std::nullopt;
    }
    // Set before the first prompt, so no broadcast can start while that is open. Every return from
    // here on has to clear it.
    m_sendingTest = true;
    // Asked for before anything goes out, as the broadcast does.
    const ConnectionSettings connection = m_connectionSettingsFile.read();
    if (connection.signIn && !passwordFor(connection)) {
        log(QStringLiteral("Test message not sent: no password was given for the sign-in"));
        m_sendingTest = false;
        return std::nullopt;
    }
    // The files as they are at the test.
    const RichContent rich = readRichContent(m_host->body());
    if (!rich.problem().isEmpty()) {
        for (const QString &line :
             richNotReadLines(rich.problem(), QStringLiteral(" The test message was not sent.")))
            log(line);
        m_sendingTest = false;
        return std::nullopt;
    }
    // Holds the files read here, so sendOne goes straight to deliver and does not read them a
    // second time.
    RichHold hold(&m_rich, &m_richHeld, rich);
    m_cancelRequested = false;
    emit deliveryStarted();
    TestResult result;
    if (m_connectionSettingsFile.readMessageSettings().fillPlaceholders)
        log(m_testFieldsFrom.isEmpty()
                ? QStringLiteral("Placeholders filled in as for an address without fields")
                : QStringLiteral("Placeholders filled in from the fields of ") + m_testFieldsFrom);
    // Sent to the mailbox's own address, the test is read back from it: its
    // password asked for, as the sign-in's, before anything goes out.
    const MailboxSettings mailbox = m_connectionSettingsFile.readMailbox();
    const bool toMailbox = mailbox.isSet() && !mailbox.address().isEmpty()
        && recipient.trimmed().compare(mailbox.address(), Qt::CaseInsensitive) == 0;
    std::optional<QString> mailboxPassword;
    // Without the password the test still goes out; only the look into the mailbox is left out.
    if (toMailbox) {
        mailboxPassword = mailboxPasswordFor(mailbox);
        if (!mailboxPassword)
            log(QStringLiteral("The test message will not be looked for in the mailbox: no "
                               "password was given for ")
                + mailbox.userName);
    }
    checkSenderDomain(&result.findings);
    // The id is made before sending and kept in a member because it is used twice: addReturnTokens
    // puts it into the message, and readBack searches for it.
    if (mailbox.isSet()) {
        m_returnSecret = readReturnSecret();
        m_testMessageIdPart = SmtpMessage::newUniquePart();
    }
    // Cancel during the look-ups ends the test before its conversation.
    const DeliveryOutcome outcome =
        m_cancelRequested ? DeliveryOutcome::Cancelled : sendOne(recipient);
    // No longer needed once the message is sent. The id has to stay until readBack is done.
    m_returnSecret.clear();
    result.outcome = testOutcomeLine(recipient, outcome);
    log(result.outcome);
    // The flag is read again because a cancel can arrive while the message is being delivered.
    if (outcome == DeliveryOutcome::Delivered && mailboxPassword && !m_cancelRequested)
        readBack(mailbox, *mailboxPassword, &result.findings);
    m_testMessageIdPart.clear();
    m_sendingTest = false;
    return result;
}

// A waitMs of 0 or less leaves the waits of MailboxReadBack as they are.
void Broadcast::setReadBackWaits(int waitMs, int everyMs)
{
    m_readBackWaitMs = waitMs;
    m_readBackEveryMs = everyMs;
}

// Waits for the test message to arrive and adds what was found to the findings of the domain
// check, which are already in the list.
void Broadcast::readBack(const MailboxSettings &mailbox, const QString &password,
                         QStringList *findings)
{
    log(QStringLiteral("Waiting up to a minute for the test message in the mailbox of ")
        + mailbox.address());
    const QString fromDomain = m_senderAddress.section(QLatin1Char('@'), -1).trimmed();
    PublicSuffixList suffixes;
    QString unused;
    // A list that cannot be loaded is not reported; an empty organizational domain then leads to
    // the domain itself being used.
    suffixes.load(PublicSuffixList::debianPath(), &unused);
    QString organizational = suffixes.organizationalDomain(fromDomain);
    if (organizational.isEmpty())
        organizational = fromDomain; // no list: only the same domain aligns
    // Made at the first test that needs it and then kept, which is why cancel and abort test the
    // pointer before using it.
    if (!m_readBack) {
        m_readBack = new MailboxReadBack(this);
        m_readBack->setObjectName(QStringLiteral("MailboxReadBack"));
    }
    if (m_readBackWaitMs > 0)
        m_readBack->setWaits(m_readBackWaitMs, m_readBackEveryMs);
    m_readBack->setExtraCaCertificates(m_extraCaCertificates);
    // Sleeps in the event loop until it is found or the minute is over;
    // Cancel ends the wait at once.
    QEventLoop wait;
    // Tied to the local loop, so the connection ends with this call and does not add up over
    // several tests.
    connect(m_readBack, &MailboxReadBack::finished, &wait, &QEventLoop::quit);
    m_readBack->start(mailbox, password, m_testMessageIdPart, fromDomain, organizational);
    if (m_readBack->isRunning())
        wait.exec();
    // What the message's headers say is whatever its senders wrote.
    for (const QString &sentence : m_readBack->sentences()) {
        const QString line = VisibleText::escaped(sentence);
        findings->append(line);
        log(line);
    }
}

// Looks up the records of the sender's domain and logs what they mean. Its findings inform the
// user; they do not keep the test from being sent.
void Broadcast::checkSenderDomain(QStringList *findings)
{
    SenderDomainCheck check;
    check.setNameserver(m_domainCheckNameserver);
    check.setTimeout(m_domainCheckTimeoutMs);
    log(QStringLiteral("Checking the DNS records of ")
        + m_senderAddress.section(QLatin1Char('@'), -1));
    // Sleeps in the event loop until the answers or the time-out; Cancel
    // ends the wait at once.
    QEventLoop wait;
    connect(&check, &SenderDomainCheck::finished, &wait, &QEventLoop::quit);
    check.start(m_senderAddress);
    // A cancel can have come before m_lookupWait was set, when there was no loop for it to quit,
    // so the flag is tested before waiting.
    if (check.isRunning() && !m_cancelRequested) {
        m_lookupWait = &wait;
        wait.exec();
        m_lookupWait = nullptr;
    }
    // The records are whatever the domain's owner published.
    findings->clear();
    for (const QString &sentence : check.report().sentences())
        findings->append(VisibleText::escaped(sentence));
    // Logs the escaped sentences, the same text that the test result carries.
    for (const QString &finding : std::as_const(*findings))
        log(finding);
}

// Delivered is tested first, so a cancel that came too late does not hide that the message went
// out.
QString Broadcast::testOutcomeLine(const QString &recipient, DeliveryOutcome outcome) const
{
    if (outcome == DeliveryOutcome::Delivered)
        return QStringLiteral("Test message sent to ") + recipient;
    // Returns before m_lastEnd is read: after a cancel during the look-ups no delivery was begun,
    // and that member still describes an earlier one.
    if (outcome == DeliveryOutcome::Cancelled || m_cancelRequested)
        return QStringLiteral("Test message not sent to %1: cancelled").arg(recipient);
    // The server's refusal, else why the conversation ended, as the delivery
    // report would give it.
    const RecordedDelivery recorded = m_lastEnd.recorded(recipient, outcome);
    // Looks for a reason in three places: the recorded reply, then the socket error, and at last a
    // pointer to the log. The reply is escaped because the server chose its words.
    QString why = VisibleText::escaped(recorded.reply);
    if (why.trimmed().isEmpty())
        why = m_lastEnd.socketError.isEmpty() ? QStringLiteral("see the log") : m_lastEnd.socketError;
    if (outcome == DeliveryOutcome::Unconfirmed)
        return QStringLiteral("Test message not confirmed for %1: %2").arg(recipient, why);
    return QStringLiteral("Test message not sent to %1: %2").arg(recipient, why);
}

// Reads the files as they are now. A file problem comes back in the result, as the preview neither
// logs it nor asks anything.
MessagePreview Broadcast::preview(const QString &address, const QString &subject,
                                  const QString &body, bool fillPlaceholders)
{
    const RichContent rich = readRichContent(body);
    if (!rich.problem().isEmpty()) {
        MessagePreview result;
        result.address = address;
        result.problem = rich.problem();
        return result;
    }
    return previewWith(address, subject, body, fillPlaceholders, rich);
}

// Builds the message through the same composeDelivery as a real send, so it shows the same
// refusals and the same filling. askAboutRichContent uses it as well, to measure the first
// address's message.
MessagePreview Broadcast::previewWith(const QString &address, const QString &subject,
                                      const QString &body, bool fillPlaceholders,
                                      const RichContent &rich)
{
    MessagePreview result;
    result.address = address;
    Composition composition;
    composition.subject = subject;
    composition.body = body;
    composition.fillPlaceholders = fillPlaceholders;
    composition.fieldsFrom = address;
    // No sign-in takes place here, so a preview must not bring up a password prompt.
    composition.askPassword = false;
    composition.missing = &result.missing;
    composition.rich = &rich;
    QString why;
    std::optional<SmtpDelivery> delivery = composeDelivery(address, composition, 1, 1, &why);
    if (!delivery) {
        result.problem = why;
        // The list may have been filled before composing failed; with a problem to show, it is
        // dropped.
        result.missing.clear();
        return result;
    }
    // The token its address would get: the secret is made once anyway.
    if (!delivery->unsubscribeAddress.isEmpty() && m_connectionSettingsFile.readMailbox().isSet()) {
        // If the secret cannot be read, the preview is shown without the token and no error is
        // given.
        ReturnedRecord returned;
        QByteArray secret;
        if (!returned.open().isError() && !returned.secret(&secret).isError() && !secret.isEmpty())
            delivery->unsubscribeToken = ReturnTokens::unsubscribeToken(secret, address);
    }
    LocalClock clock;
    // The source and the reader's view are both made from this one object, so they agree in
    // everything, the time included.
    const SmtpMessage::Content content = SmtpConversation::messageContentFor(*delivery, clock.now());
    result.source = SmtpMessage::buildChunk(content);
    // What a reader's program shows, from the contents the source was built from.
    const SmtpMessage::ReaderView view = SmtpMessage::readerView(content);
    result.from = view.from;
    result.to = view.to;
    result.replyTo = view.replyTo;
    result.listUnsubscribe = view.listUnsubscribe;
    result.subject = view.subject;
    result.body = view.body;
    result.html = delivery->html;
    if (delivery->files) {
        // The delivery holds the pictures in base64, as they are sent, so they are decoded for
        // display. The content id is the key under which the HTML refers to them.
        for (const MimeParts::EncodedFile &picture : delivery->files->pictures)
            result.pictures.insert(QString::fromLatin1(picture.contentId),
                                   QByteArray::fromBase64(picture.base64));
        // The size shown is worked out for the encoded form that travels in the message, not the
        // size of the file on disk.
        for (const MimeParts::EncodedFile &attachment : delivery->files->attachments)
            result.attachments.append(
                QStringLiteral("%1 (%2)").arg(attachment.name,
                                              MimeParts::readableSize(
                                                  MimeParts::encodedSize(attachment.size))));
    }
    return result;
}
