#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class MailboxCheck;

// What a broadcast needs from a person or from the screen. The main window is
// one; the tests, the kill test's child and the benchmark hand in their own.
// Every call comes on the broadcast's thread, in the order the steps happen.
class BroadcastHost
{
public:
    virtual ~BroadcastHost() = default;

    // One line at the end of the log.
    virtual void appendLog(const QString &line) = 0;
    // A chunk a server sent, as it came: the main window shows it in its title.
    virtual void showReceived(const QByteArray &chunk) = 0;
    // The message as the boxes hold it now; each delivery asks again, so an
    // edit during a broadcast reaches the addresses that follow.
    virtual QString subject() const = 0;
    virtual QString body() const = 0;
    // Puts a recorded message into the boxes before it goes out again.
    virtual void showMessage(const QString &subject, const QString &body) = 0;
    // The password asked for with that text; none if the person cancelled.
    virtual std::optional<QString> askPassword(const QString &prompt) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool askYesNo(const QString &question) = 0;
    // A question with a button for each answer, in that order: the index of
    // the one chosen, or -1 when the person closed it. Hosts that never meet
    // such a question leave it at that.
    virtual int askChoice(const QString &question, const QStringList &answers)
    {
        Q_UNUSED(question);
        Q_UNUSED(answers);
        return -1;
    }
    // A message with an OK button.
    virtual void inform(const QString &message) = 0;
    // A broadcast started or ended: Stop Broadcast is offered while it runs.
    virtual void broadcastRunning(bool running) = 0;
    // The mailbox check before a Send Mail has started: the main window
    // shows its window (progress, its own Cancel). Hosts without one leave it.
    virtual void mailboxCheckStarted(MailboxCheck *check) { Q_UNUSED(check); }
};
