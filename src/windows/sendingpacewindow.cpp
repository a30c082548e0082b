/*
 * Builds a fixed-size modal dialog that edits the pace settings of a connection settings file. The
 * constructor makes the controls, lays them out in a grid and fills the number boxes from the
 * file. OK gathers the boxes into one PaceSettings, has it checked and then written, and closes
 * the dialog only when neither step gives a reason to stop. Until then the typed numbers live only
 * in the boxes, so Cancel has nothing to undo.
 */
#include "windows/sendingpacewindow.h"

#include "windows/widgets/controls.h"
#include "windows/widgets/messageboxes.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The callers pass the member's own name as the object name, so findChild() can look a control up
// by it.
QLabel *addLabel(QWidget *parent, const char *name, const QString &text)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// The range also binds setValue(): a number outside it becomes the nearest bound. With a minimum
// of 1, a 0 would show as 1, and OK would then save 1.
QSpinBox *addNumber(QWidget *parent, const char *name, int minimum, int maximum)
{
    auto *box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(minimum, maximum);
    box->setAlignment(Qt::AlignRight);
    return box;
}

} // namespace

// m_file is the dialog's own copy, so the caller's object need not outlive it. The controls are
// children of the dialog and go with it.
SendingPaceWindow::SendingPaceWindow(const ConnectionSettingsFile &file, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_file(file)
{
    setObjectName(QStringLiteral("SendingPaceWindow"));
    setWindowTitle(QStringLiteral("Sending Pace"));
    setModal(true);

    lblPerMinute = addLabel(this, "lblPerMinute", QStringLiteral("At most"));
    txtPerMinute = addNumber(this, "txtPerMinute", 0, PaceSettings::kMaxPerMinute);
    lblPerMinuteUnit = addLabel(this, "lblPerMinuteUnit", QStringLiteral("messages a minute"));
    lblPerDay = addLabel(this, "lblPerDay", QStringLiteral("At most"));
    txtPerDay = addNumber(this, "txtPerDay", 0, PaceSettings::kMaxPerDay);
    lblPerDayUnit = addLabel(this, "lblPerDayUnit", QStringLiteral("messages a day"));
    lblRetries = addLabel(this, "lblRetries", QStringLiteral("Try temporary failures again up to"));
    txtRetries = addNumber(this, "txtRetries", 0, PaceSettings::kMaxRetries);
    lblRetriesUnit = addLabel(this, "lblRetriesUnit", QStringLiteral("times"));
    lblFirstRetry = addLabel(this, "lblFirstRetry", QStringLiteral("First after"));
    txtFirstRetry = addNumber(this, "txtFirstRetry", 1, PaceSettings::kMaxFirstRetrySeconds);
    lblFirstRetryUnit = addLabel(this, "lblFirstRetryUnit",
                                 QStringLiteral("seconds, doubling each time"));
    lblNoLimit = addLabel(this, "lblNoLimit", QStringLiteral("0 means no limit."));
    lblMessagesPerConnection = addLabel(this, "lblMessagesPerConnection",
                                        QStringLiteral("Messages per connection:"));
    txtMessagesPerConnection = addNumber(this, "txtMessagesPerConnection", 1,
                                         PaceSettings::kMaxMessagesPerConnection);
    lblMessagesPerConnectionUnit = addLabel(this, "lblMessagesPerConnectionUnit",
                                            QStringLiteral("(1 = a new connection for each message)"));
    lblConnectionsAtOnce = addLabel(this, "lblConnectionsAtOnce",
                                    QStringLiteral("Connections at once:"));
    txtConnectionsAtOnce = addNumber(this, "txtConnectionsAtOnce", 1,
                                     PaceSettings::kMaxConnectionsAtOnce);
    lblConnectionsAtOnceUnit = addLabel(this, "lblConnectionsAtOnceUnit",
                                        QStringLiteral("(many providers allow only a few)"));
    // A buddy ties the caption to its box for assistive tools. The captions hold no "&", so they
    // give no shortcut key.
    lblPerMinute->setBuddy(txtPerMinute);
    lblPerDay->setBuddy(txtPerDay);
    lblRetries->setBuddy(txtRetries);
    lblFirstRetry->setBuddy(txtFirstRetry);
    lblMessagesPerConnection->setBuddy(txtMessagesPerConnection);
    lblConnectionsAtOnce->setBuddy(txtConnectionsAtOnce);

    auto *grid = new QGridLayout;
    // The place in this list is the grid row. The two limits must stay first: the loop's row < 2
    // and the note placed at row 0 over two rows both count on it.
    const QList<QList<QWidget *>> rows = {
        {lblPerMinute, txtPerMinute, lblPerMinuteUnit},
        {lblPerDay, txtPerDay, lblPerDayUnit},
        {lblRetries, txtRetries, lblRetriesUnit},
        {lblFirstRetry, txtFirstRetry, lblFirstRetryUnit},
        {lblMessagesPerConnection, txtMessagesPerConnection, lblMessagesPerConnectionUnit},
        {lblConnectionsAtOnce, txtConnectionsAtOnce, lblConnectionsAtOnceUnit}};
    for (int row = 0; row < rows.size(); ++row) {
        grid->addWidget(rows.at(row).at(0), row, 0);
        grid->addWidget(rows.at(row).at(1), row, 1);
        // The units of the two limits leave the last column to the note.
        grid->addWidget(rows.at(row).at(2), row, 2, 1, row < 2 ? 1 : 2);
    }
    // The note on 0 beside the two limits it is about: the rows below take
    // no 0.
    grid->addWidget(lblNoLimit, 0, 3, 2, 1, Qt::AlignVCenter);
    // Column 3 takes the spare width, so the captions and boxes keep to their own.
    grid->setColumnStretch(3, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    // Sets cmdOK and cmdCancel, so it must run before they are connected below.
    layout->addLayout(Controls::addOkCancelRow(this, &cmdOK, &cmdCancel));

    // Filled only after addNumber() has set the ranges: a new spin box ends at 99, and a 250 set
    // before that would have become 99.
    const PaceSettings settings = m_file.readPace();
    txtPerMinute->setValue(settings.perMinute);
    txtPerDay->setValue(settings.perDay);
    txtRetries->setValue(settings.retries);
    txtFirstRetry->setValue(settings.firstRetrySeconds);
    txtMessagesPerConnection->setValue(settings.messagesPerConnection);
    txtConnectionsAtOnce->setValue(settings.connectionsAtOnce);

    connect(cmdOK, &QPushButton::clicked, this, &SendingPaceWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Comes last, since the size hint depends on the finished layout.
    setFixedSize(sizeHint());
}

// The counterpart of the setValue() calls in the constructor: a setting added to one needs its
// line in the other, or OK would save its default in place of the stored value.
PaceSettings SendingPaceWindow::typedSettings() const
{
    PaceSettings settings;
    settings.perMinute = txtPerMinute->value();
    settings.perDay = txtPerDay->value();
    settings.retries = txtRetries->value();
    settings.firstRetrySeconds = txtFirstRetry->value();
    settings.messagesPerConnection = txtMessagesPerConnection->value();
    settings.connectionsAtOnce = txtConnectionsAtOnce->value();
    return settings;
}

// Both steps answer with a reason, empty when all is well. On a reason the dialog stays open with
// the numbers as typed, ready to be corrected or tried again.
void SendingPaceWindow::cmdOK_Click()
{
    // Read once, so what is checked is exactly what is written.
    const PaceSettings settings = typedSettings();
    if (const QString why = settings.whyInvalid(); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    if (const QString why = m_file.writePace(settings); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    // Reached only after the write, so an accepted dialog tells its caller that the settings were
    // saved.
    accept();
}
