#include "broadcast/mailboxtest.h"

// Stub until the test is built.
MailboxTest::MailboxTest(QObject *parent) : QObject(parent) {}
MailboxTest::~MailboxTest() = default;

void MailboxTest::start(const MailboxSettings &, const QString &)
{
    m_report = Report();
    m_report.problem = QStringLiteral("Not built yet.");
    emit finished();
}

void MailboxTest::cancel() {}
