// Tools > Send Test: the typed message to one address, through the same
// settings and conversation as a broadcast, with the sender's domain checked
// first. Nothing of it goes into the delivery record.

#include "windows/mainwindow.h"

#include "smtp/senderdomaincheck.h"
#include "store/subscriberaddress.h"
#include "windows/widgets/addressprompt.h"
#include "windows/widgets/messageboxes.h"

#include <QEventLoop>
#include <QPushButton>

void Main::SendTest_Click()
{
    if (m_broadcasting || m_sendingTest || Mail->isRunning()) {
        AddLog(QStringLiteral("Test message not sent: a broadcast is under way; send the test "
                              "once it has ended."));
        return;
    }
    LoadSettings();
    const std::optional<QString> typed = AddressPrompt::ask(
        this, QStringLiteral("Send the typed message as a test to:"), strSenderAddress);
    if (!typed)
        return;
    const QString recipient = typed->trimmed();
    if (!SubscriberAddress::isUsable(recipient)) {
        MessageBoxes::inform(this, QStringLiteral("\"%1\" is not an address a message can go to: "
                                                  "it needs an \"@\" and no line break. Type the "
                                                  "address again.")
                                       .arg(recipient));
        return;
    }

    m_sendingTest = true;
    QString result;
    QStringList findings;
    {
        const LogBatch batch(this);
        // Asked for before anything goes out, as the broadcast does.
        const ConnectionSettings connection = connectionSettingsFile().read();
        if (connection.signIn && !passwordFor(connection)) {
            AddLog(QStringLiteral("Test message not sent: no password was given for the sign-in"));
            m_sendingTest = false;
            return;
        }
        blnCancel = 0;
        const SenderDomainReport report = checkSenderDomain(strSenderAddress);
        findings = report.sentences();
        for (const QString &finding : std::as_const(findings))
            AddLog(finding);
        // Cancel during the look-ups ends the test before its conversation.
        const DeliveryOutcome outcome =
            blnCancel ? DeliveryOutcome::Cancelled : SendMail(recipient);
        result = testOutcomeLine(recipient, outcome);
        AddLog(result);
    }
    m_sendingTest = false;
    MessageBoxes::inform(this, result + QStringLiteral("\r\n\r\n")
                                   + findings.join(QStringLiteral("\r\n\r\n")));
}

SenderDomainReport Main::checkSenderDomain(const QString &senderAddress)
{
    SenderDomainCheck check;
    check.setNameserver(m_domainCheckNameserver);
    check.setTimeout(m_domainCheckTimeoutMs);
    AddLog(QStringLiteral("Checking the DNS records of ") + senderAddress.section(QLatin1Char('@'), -1));
    // Sleeps in the event loop until the answers or the time-out: the window
    // stays live meanwhile.
    QEventLoop wait;
    connect(&check, &SenderDomainCheck::finished, &wait, &QEventLoop::quit);
    // Cancel (which sets blnCancel) ends the wait at once.
    connect(cmdCancel, &QPushButton::clicked, &wait, &QEventLoop::quit);
    check.start(senderAddress);
    if (check.isRunning())
        wait.exec();
    return check.report();
}

QString Main::testOutcomeLine(const QString &recipient, DeliveryOutcome outcome) const
{
    if (outcome == DeliveryOutcome::Delivered)
        return QStringLiteral("Test message sent to ") + recipient;
    if (outcome == DeliveryOutcome::Cancelled || blnCancel)
        return QStringLiteral("Test message not sent to %1: cancelled").arg(recipient);
    // The server's refusal, else why the conversation ended, as the delivery
    // report would give it.
    const RecordedDelivery recorded = recordedResult(recipient, outcome);
    QString why = recorded.reply;
    if (why.trimmed().isEmpty())
        why = m_lastSocketError.isEmpty() ? QStringLiteral("see the log") : m_lastSocketError;
    if (outcome == DeliveryOutcome::Unconfirmed)
        return QStringLiteral("Test message not confirmed for %1: %2").arg(recipient, why);
    return QStringLiteral("Test message not sent to %1: %2").arg(recipient, why);
}
