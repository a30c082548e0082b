/*
 * Lets the user tick broadcasts, or give a date they started before, and removes them from the
 * record after a question. choice() reads the ticks and the date, and cmdOk_Click() has the record
 * plan what they would forget, puts that plan into words and forgets on a yes. The names in the
 * texts are looked up in the list the window was opened with. The window is accepted only after
 * forget() succeeded, so its caller can take that result as the sign to read the record again.
 */
#include "windows/forgetwindow.h"

#include "windows/widgets/messageboxes.h"

#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// How far back the date starts: a season's broadcasts are kept.
constexpr int kDefaultDays = 90;
// Kept broadcasts named one by one; the rest are counted.
constexpr int kNamed = 3;

QString shownTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

// Only 1 takes the singular: "1 address", but "0 addresses" and "250 addresses".
QString counted(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

// "News" of 2026-12-01 10:00:00, ... and 2 more.
QString named(const QVector<qint64> &ids, const QVector<BroadcastSummary> &broadcasts)
{
    QStringList names;
    for (qint64 id : ids) {
        // Tested when a further id is at hand, so three ids give three names and no "and 0 more",
        // while five give three names "and 2 more".
        if (names.size() == kNamed) {
            names << QStringLiteral("and %1 more").arg(ids.size() - kNamed);
            break;
        }
        const auto found = std::find_if(broadcasts.cbegin(), broadcasts.cend(),
                                        [id](const BroadcastSummary &b) { return b.id == id; });
        // An id that is not in the window's list is named by its number. Subject and time go in
        // with one arg() call, so a "%2" in a subject stays as it was written.
        names << (found == broadcasts.cend()
                      ? QStringLiteral("broadcast %1").arg(id)
                      : QStringLiteral("\"%1\" of %2").arg(found->subject, shownTime(found->started)));
    }
    return names.join(QStringLiteral(", "));
}

// A line for each reason some broadcast is kept.
QString keptLines(const ForgetPlan &plan, const QVector<BroadcastSummary> &broadcasts)
{
    QString lines;
    // Each line brings its own break in front, so the result can follow a sentence directly. It is
    // empty when nothing is kept, which nothingToForget() relies on.
    const auto kept = [&](const QVector<qint64> &ids, const char *why) {
        if (!ids.isEmpty())
            lines += QStringLiteral("\r\nKept, %1: %2.").arg(QLatin1String(why),
                                                            named(ids, broadcasts));
    };
    kept(plan.keptForLimit, "as the daily limit still counts a delivery of the last 24 hours");
    kept(plan.keptForReturns, "as returned mail is still matched to a broadcast of the last 30 "
                              "days (tick it by name to forget it all the same)");
    kept(plan.keptRunning, "as it is being sent now");
    return lines;
}

} // namespace

ForgetWindow::ForgetWindow(const QVector<BroadcastSummary> &broadcasts, qint64 chosen,
                           qint64 runningBroadcast, QWidget *parent)
    : QDialog(parent), m_broadcasts(broadcasts), m_running(runningBroadcast)
{
    setObjectName(QStringLiteral("Forget"));
    setWindowTitle(QStringLiteral("Forget Broadcasts"));

    auto *caption = new QLabel(QStringLiteral("Forget what the record keeps of the broadcasts "
                                              "ticked:"),
                               this);
    Broadcasts = new QListWidget(this);
    Broadcasts->setObjectName(QStringLiteral("Broadcasts"));
    for (const BroadcastSummary &broadcast : broadcasts) {
        auto *item = new QListWidgetItem(
            QStringLiteral("%1  %2").arg(shownTime(broadcast.started), broadcast.subject),
            Broadcasts);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(broadcast.id == chosen ? Qt::Checked : Qt::Unchecked);
        // The id travels with the item, so choice() need not match rows to the vector.
        item->setData(Qt::UserRole, broadcast.id);
    }
    chkOlder = new QCheckBox(QStringLiteral("And every broadcast started &before"), this);
    chkOlder->setObjectName(QStringLiteral("chkOlder"));
    dtOlder = new QDateEdit(QDate::currentDate().addDays(-kDefaultDays), this);
    dtOlder->setObjectName(QStringLiteral("dtOlder"));
    dtOlder->setCalendarPopup(true);
    dtOlder->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // Matches the unticked box by hand, as toggled() is sent only when the tick changes.
    dtOlder->setEnabled(false);
    cmdOk = new QPushButton(QStringLiteral("OK"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto *older = new QHBoxLayout;
    older->addWidget(chkOlder);
    older->addWidget(dtOlder);
    older->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(Broadcasts);
    layout->addLayout(older);
    layout->addLayout(buttons);

    connect(chkOlder, &QCheckBox::toggled, dtOlder, &QWidget::setEnabled);
    connect(cmdOk, &QPushButton::clicked, this, &ForgetWindow::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

ForgetChoice ForgetWindow::choice() const
{
    ForgetChoice choice;
    for (int i = 0; i < Broadcasts->count(); ++i) {
        if (Broadcasts->item(i)->checkState() == Qt::Checked)
            choice.chosen.append(Broadcasts->item(i)->data(Qt::UserRole).toLongLong());
    }
    // The limit is the first moment of that day in local time, so "before" leaves out the day
    // itself. With the box unticked, olderThan keeps its initial value and the date shown is
    // ignored.
    if (chkOlder->isChecked())
        choice.olderThan = dtOlder->date().startOfDay();
    return choice;
}

// For one broadcast of 250 addresses it begins "Forget 1 broadcast and the 250 addresses recorded
// for it?". Broadcasts that were asked for but are kept follow, a line for each reason.
QString ForgetWindow::question(const ForgetPlan &plan, const QVector<BroadcastSummary> &broadcasts)
{
    return QStringLiteral("Forget %1 and the %2 recorded for %3? What was sent to them and what "
                          "came back can then no longer be shown or exported; this cannot be "
                          "undone.")
               .arg(counted(plan.forgotten.size(), "broadcast", "broadcasts"),
                    counted(plan.deliveries, "address", "addresses"),
                    QLatin1String(plan.forgotten.size() == 1 ? "it" : "them"))
        + keptLines(plan, broadcasts);
}

// Tells two cases apart: nothing matched the ticks or the date, or there were matches and each is
// kept for a reason, which is then listed.
QString ForgetWindow::nothingToForget(const ForgetPlan &plan,
                                      const QVector<BroadcastSummary> &broadcasts)
{
    const QString kept = keptLines(plan, broadcasts);
    if (kept.isEmpty())
        return QStringLiteral("No broadcast is ticked or started before that date: nothing was "
                              "forgotten. Tick the broadcasts to forget, or choose a later date.");
    return QStringLiteral("None of these broadcasts can be forgotten now; nothing was forgotten.")
        + kept;
}

void ForgetWindow::cmdOk_Click()
{
    // Read once, so that the plan the user is asked about and the forgetting itself start from the
    // same ticks and date.
    const ForgetChoice chosen = choice();
    DeliveryRecord record;
    // Told before the plan is made, so that the broadcast being sent can be kept out of it.
    record.setRunningBroadcast(m_running);
    ForgetPlan plan;
    StoreError failure = record.open();
    if (!failure.isError())
        failure = record.planForget(chosen, &plan);
    if (failure.isError()) {
        MessageBoxes::inform(this, failure.message());
        return;
    }
    // Asked before the question, which would otherwise offer to forget 0 broadcasts. This return,
    // a no and a failure all leave the window open with its ticks as they were.
    if (plan.forgotten.isEmpty()) {
        MessageBoxes::inform(this, nothingToForget(plan, m_broadcasts));
        return;
    }
    if (!MessageBoxes::askNoYes(this, question(plan, m_broadcasts)))
        return;
    // Nothing is asked to be forgotten before this call; planForget() above serves only to word
    // the question.
    failure = record.forget(chosen, &plan);
    if (failure.isError()) {
        MessageBoxes::inform(this, failure.message());
        return;
    }
    accept();
}
