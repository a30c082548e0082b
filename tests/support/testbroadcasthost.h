#pragma once

#include "broadcast/broadcast.h"
#include "broadcast/broadcasthost.h"
#include "testpaceclock.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A broadcast's host in tests: it keeps every line, holds the message the
// boxes would, answers each question in turn (Yes once the answers run out;
// a question with several answers from choices, closed once they run out)
// and cancels every password prompt.
class TestBroadcastHost : public BroadcastHost
{
public:
    void appendLog(const QString &line) override { log.append(line); }
    void showReceived(const QByteArray &) override {}
    QString subject() const override { return subjectText; }
    QString body() const override { return bodyText; }
    void showMessage(const QString &subject, const QString &body) override
    {
        subjectText = subject;
        bodyText = body;
    }
    std::optional<QString> askPassword(const QString &) override { return std::nullopt; }
    bool askYesNo(const QString &question) override
    {
        asked.append(question);
        return answers.isEmpty() ? true : answers.takeFirst();
    }
    int askChoice(const QString &question, const QStringList &offered) override
    {
        choiceQuestions.append(question);
        choicesOffered.append(offered);
        return choices.isEmpty() ? -1 : choices.takeFirst();
    }
    void inform(const QString &message) override { shown.append(message); }
    void broadcastRunning(bool running) override { runningChanges.append(running); }

    QString subjectText = QStringLiteral("News");
    QString bodyText = QStringLiteral("Hello");
    QList<bool> answers;
    QList<int> choices;
    QStringList choiceQuestions;
    QList<QStringList> choicesOffered;
    QStringList log;
    QStringList asked;
    QStringList shown;
    QList<bool> runningChanges;
};

namespace TestSupport {

// A broadcast over setting.txt in that folder, with short waits, its
// deliveries to that port and the pace going by the clock given, if any.
std::unique_ptr<Broadcast> newBroadcast(TestBroadcastHost *host, const QString &folder,
                                        quint16 port, TestPaceClock **clock = nullptr,
                                        int timeoutMs = 5000);

// The addresses of data.mdb in the working directory, in the store's order:
// what Send Mail hands a broadcast.
QStringList listedAddresses();

} // namespace TestSupport
