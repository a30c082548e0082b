#pragma once

#include "store/deliveryrecord.h"

#include <QDialog>
#include <QVector>

class QCheckBox;
class QDateEdit;
class QListWidget;
class QPushButton;

// "Forget...": the broadcasts ticked in the list, and when asked every one
// started before a date, taken out of the delivery record once a question
// that says what goes and what stays has been answered Yes. Accepted when
// something was forgotten.
class ForgetWindow : public QDialog
{
    Q_OBJECT

public:
    // broadcasts as the report lists them; chosen is ticked to start with.
    ForgetWindow(const QVector<BroadcastSummary> &broadcasts, qint64 chosen,
                 qint64 runningBroadcast, QWidget *parent = nullptr);

    // What the list and the date ask for now.
    ForgetChoice choice() const;
    // What OK asks before the plan is carried out; broadcasts name the kept ones.
    static QString question(const ForgetPlan &plan, const QVector<BroadcastSummary> &broadcasts);
    // What OK says when the plan forgets nothing.
    static QString nothingToForget(const ForgetPlan &plan,
                                   const QVector<BroadcastSummary> &broadcasts);

    QListWidget *Broadcasts = nullptr;
    QCheckBox *chkOlder = nullptr;
    QDateEdit *dtOlder = nullptr;
    QPushButton *cmdOk = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cmdOk_Click();

private:
    QVector<BroadcastSummary> m_broadcasts;
    qint64 m_running;
};
