#pragma once

#include "store/connectionsettings.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

// "Sending Pace": how many messages a minute and a day a broadcast may send,
// how often and how soon it tries a temporary failure again, and how many
// messages go over one connection and how many connections run at once. OK
// checks and saves them in connection.ini; Cancel changes nothing.
class SendingPaceWindow : public QDialog
{
    Q_OBJECT

public:
    explicit SendingPaceWindow(const ConnectionSettingsFile &file, QWidget *parent = nullptr);

    QLabel *lblPerMinute = nullptr;
    QSpinBox *txtPerMinute = nullptr;
    QLabel *lblPerMinuteUnit = nullptr;
    QLabel *lblPerDay = nullptr;
    QSpinBox *txtPerDay = nullptr;
    QLabel *lblPerDayUnit = nullptr;
    QLabel *lblRetries = nullptr;
    QSpinBox *txtRetries = nullptr;
    QLabel *lblRetriesUnit = nullptr;
    QLabel *lblFirstRetry = nullptr;
    QSpinBox *txtFirstRetry = nullptr;
    QLabel *lblFirstRetryUnit = nullptr;
    QLabel *lblNoLimit = nullptr;
    QLabel *lblMessagesPerConnection = nullptr;
    QSpinBox *txtMessagesPerConnection = nullptr;
    QLabel *lblMessagesPerConnectionUnit = nullptr;
    QLabel *lblConnectionsAtOnce = nullptr;
    QSpinBox *txtConnectionsAtOnce = nullptr;
    QLabel *lblConnectionsAtOnceUnit = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cmdOK_Click();

private:
    PaceSettings typedSettings() const;

    ConnectionSettingsFile m_file;
};
