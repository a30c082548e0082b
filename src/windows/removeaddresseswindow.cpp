/*
 * Finds the addresses in pasted text or a file, shows which are on the list, and then removes
 * those or takes them off the do-not-mail list. load() reads the list once into m_index and
 * m_doNotMail, and showPreview() matches the text against both, leaving its result in m_preview
 * and m_toAllow for the two buttons. The long steps run as jobs through the one BulkProgress, and
 * the window's slots can still be called meanwhile, hence the tests of isRunning(). Both buttons
 * preview again before they act, so that they work on the text as it stands.
 */
#include "windows/removeaddresseswindow.h"

#include "store/bulkjob.h"
#include "store/bulkwrites.h"
#include "store/subscriberstore.h"
#include "windows/widgets/bulkprogress.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Writes a number with the word that fits it, in US English whatever the system's language: 1
// gives "1 address", 1234 gives "1,234 addresses". The words need not be nouns: with "is" and
// "are", 3 gives "3 are". Zero takes the plural.
QString counted(qsizetype n, const char *one, const char *many)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(qint64(n))
        + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

QLabel *addLabel(QWidget *parent, const char *name, const QString &text = {})
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton *addButton(QWidget *parent, const char *name, const QString &caption)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

} // namespace

RemoveAddressesWindow::RemoveAddressesWindow(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("RemoveAddressesWindow"));
    setWindowTitle(QStringLiteral("Remove Addresses"));
    setModal(true);
    buildControls();
    resize(520, 480);
}

RemoveAddressesWindow::~RemoveAddressesWindow() = default;

void RemoveAddressesWindow::buildControls()
{
    instructionsLabel = addLabel(
        this, "instructionsLabel",
        QStringLiteral("Paste the addresses to remove, one a line, or any text that holds them "
                       "(unsubscribe requests, their headers): every address in it counts. "
                       "Removed addresses go on the do-not-mail list, which an import leaves "
                       "out."));
    addressesText = new QPlainTextEdit(this);
    addressesText->setObjectName(QStringLiteral("addressesText"));
    readFileButton = addButton(this, "readFileButton", QStringLiteral("Read File..."));
    previewLabel = addLabel(this, "previewLabel");
    notOnListLabel = addLabel(this, "notOnListLabel", QStringLiteral("Not on the list:"));
    notOnList = new QListView(this);
    notOnList->setObjectName(QStringLiteral("notOnList"));
    // showPreview() casts the view's model to QStringListModel without a check, so a model of
    // another type here would break it.
    notOnList->setModel(new QStringListModel(notOnList));
    notOnList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row for them all, which matters with many thousands of addresses.
    notOnList->setUniformItemSizes(true);
    doNotMailLabel = addLabel(this, "doNotMailLabel");
    allowAgainButton = addButton(this, "allowAgainButton", QStringLiteral("Allow Again"));
    removeButton = addButton(this, "removeButton", QStringLiteral("Remove"));
    cancelButton = addButton(this, "cancelButton", QStringLiteral("Cancel"));

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(instructionsLabel);
    layout->addWidget(addressesText, 3);
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(readFileButton);
    fileRow->addStretch();
    layout->addLayout(fileRow);
    layout->addWidget(previewLabel);
    layout->addWidget(notOnListLabel);
    layout->addWidget(notOnList, 1);
    layout->addWidget(doNotMailLabel);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(allowAgainButton);
    buttons->addStretch();
    buttons->addWidget(removeButton);
    buttons->addWidget(cancelButton);
    // Made before the connections below, because the slots they lead to ask it whether work is
    // running.
    progress = new BulkProgress(this);
    layout->addWidget(progress);
    layout->addLayout(buttons);

    // A large paste or fast typing is looked at once it settles.
    m_previewDelay = new QTimer(this);
    m_previewDelay->setSingleShot(true);
    m_previewDelay->setInterval(150);
    connect(m_previewDelay, &QTimer::timeout, this, &RemoveAddressesWindow::showPreview);
    connect(addressesText, &QPlainTextEdit::textChanged, this,
            &RemoveAddressesWindow::addressesText_Change);
    connect(readFileButton, &QPushButton::clicked, this,
            &RemoveAddressesWindow::readFileButton_Click);
    connect(removeButton, &QPushButton::clicked, this, &RemoveAddressesWindow::removeButton_Click);
    connect(allowAgainButton, &QPushButton::clicked, this,
            &RemoveAddressesWindow::allowAgainButton_Click);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    User = new DataControl(this);
    User->setObjectName(QStringLiteral("User"));
}

// Returns true once the list is read and the first preview shown, false if the user cancelled or
// the store failed. The job fills local variables only; they reach the members after it has ended
// well, so a failed load leaves the earlier index in use.
bool RemoveAddressesWindow::load()
{
    // On a thread of its own, with a connection of its own: a million
    // records take seconds to read and count.
    StoreError error;
    AddressRemoval::ListIndex index;
    QStringList doNotMail;
    if (!progress->run([&](BulkJob *job) {
            job->begin(QStringLiteral("Reading the list"), QString());
            // Opened inside the job, so that the connection is made and used on the same thread.
            DataControl list;
            if (error = list.Refresh(); error.isError())
                return;
            SubscriberRecordset records = list.Recordset();
            QStringList registered;
            // One allocation up front instead of many while a long list grows.
            registered.reserve(records.RecordCount());
            for (records.MoveFirst(); !records.isEOF(); records.MoveNext())
                registered.append(records.Fields(QStringLiteral("email")).Value());
            // A cancel noticed here skips the counting, the second long step.
            if (error = records.readDoNotMail(&doNotMail); error.isError() || !job->going())
                return;
            job->begin(QStringLiteral("Counting the list"), QString());
            index = AddressRemoval::indexOf(registered);
            job->going(); // a cancel meanwhile still ends the load
        }))
        return false; // cancelled: nothing to say
    // An error ends the job early but is not a cancel: run() still reports it as finished, and the
    // message is shown here, back in the window's own thread.
    if (error.isError()) {
        MessageBoxes::inform(parentWidget(), error.message());
        return false;
    }
    m_index = std::move(index);
    m_doNotMail = std::move(doNotMail);
    // Text put in the box before the list was read is matched now.
    showPreview();
    return true;
}

// The Cancel button and Esc both end up here. While a job runs, the first press only stops the job
// and the window stays; another press after that closes it.
void RemoveAddressesWindow::reject()
{
    if (progress->isRunning()) {
        progress->cancel();
        return;
    }
    QDialog::reject();
}

// Replaces whatever the box held. Setting the text starts the preview delay through textChanged;
// the direct call shows the result at once and stops that timer.
void RemoveAddressesWindow::setAddresses(const QStringList &addresses)
{
    addressesText->setPlainText(addresses.join(QLatin1Char('\n')));
    showPreview();
}

void RemoveAddressesWindow::addressesText_Change()
{
    // Starting a running timer again puts its end off: edits at 0, 100 and 200 ms lead to a single
    // preview at 350 ms.
    m_previewDelay->start();
}

// Finds the addresses in the box, matches them with the list and the do-not-mail list, and sets
// the labels and buttons to suit. It can be called at any time: while a job runs it only arms the
// timer and tries again later.
void RemoveAddressesWindow::showPreview()
{
    if (progress->isRunning()) {
        m_previewDelay->start(); // once the work under way has ended
        return;
    }
    // This call does the work a pending timer would do, so the same text is not searched twice.
    m_previewDelay->stop();
    // A paste of many thousands takes a while to search and match.
    const QString text = addressesText->toPlainText();
    // The job works on these locals and on a copy of the text taken beforehand, since a widget may
    // only be read from the window's own thread.
    QStringList found;
    AddressRemoval::Preview preview;
    QStringList toAllow;
    if (!progress->run([&](BulkJob *job) {
            job->begin(QStringLiteral("Finding the addresses"), QString());
            found = AddressRemoval::findAddresses(text);
            if (!job->going())
                return;
            // A second begin() gives the progress display a new title for the matching.
            job->begin(QStringLiteral("Matching them with the list"), QString());
            preview = AddressRemoval::preview(found, m_index);
            toAllow = AddressRemoval::onDoNotMail(found, m_doNotMail);
        }))
        found.clear(); // cancelled: as if nothing were pasted yet
    m_preview = preview;
    const AddressRemoval::Preview &p = m_preview;
    // Tells an empty or useless paste from one whose addresses are simply not on the list; the
    // latter gets a count.
    if (found.isEmpty()) {
        previewLabel->setText(QStringLiteral("No address yet: paste them above, or read a file."));
    } else {
        QString text;
        if (p.onList.isEmpty()) {
            text = found.size() == 1
                ? QStringLiteral("1 address found; it is not on the list.")
                : QStringLiteral("%1 found; none is on the list.")
                      .arg(counted(found.size(), "address", "addresses"));
        } else {
            // The sentence is put together piece by piece. Two addresses in three records, with
            // one more address unknown, give "2 addresses are on the list, in 3 records, and will
            // be removed; 1 is not on the list."
            text = QStringLiteral("%1 %2 on the list")
                       .arg(counted(p.onList.size(), "address", "addresses"),
                            QLatin1String(p.onList.size() == 1 ? "is" : "are"));
            // One address can stand in several records. The record count is named only when it
            // differs from the address count.
            if (p.records != p.onList.size())
                text += QStringLiteral(", in %1,").arg(counted(p.records, "record", "records"));
            text += QStringLiteral(" and will be removed");
            text += p.notOnList.isEmpty()
                ? QStringLiteral(".")
                : QStringLiteral("; %1 not on the list.")
                      .arg(counted(p.notOnList.size(), "is", "are"));
            if (p.otherLetterCase)
                text += QStringLiteral(" Records that differ only in capitals count as the "
                                       "same address.");
        }
        previewLabel->setText(text);
    }
    // The cast holds because buildControls() gave the view this very model.
    static_cast<QStringListModel *>(notOnList->model())->setStringList(p.notOnList);
    notOnListLabel->setVisible(!p.notOnList.isEmpty());
    notOnList->setVisible(!p.notOnList.isEmpty());
    // Remove needs at least one address that is on the list.
    removeButton->setEnabled(!p.onList.isEmpty());

    // Kept for allowAgainButton_Click(). The label and the button follow the same list: with
    // nothing to allow, one is hidden and the other greyed out.
    m_toAllow = toAllow;
    doNotMailLabel->setText(
        QStringLiteral("%1 on the do-not-mail list. Allow Again takes %2 off that list, for "
                       "someone who asks to be mailed again.")
            .arg(counted(m_toAllow.size(), "is", "are"),
                 QLatin1String(m_toAllow.size() == 1 ? "it" : "them")));
    doNotMailLabel->setVisible(!m_toAllow.isEmpty());
    allowAgainButton->setEnabled(!m_toAllow.isEmpty());
}

// The file's addresses are put in the box and not removed straight away, so they get the same
// preview as pasted ones. A file that cannot be read or holds no address leaves the box as it was.
void RemoveAddressesWindow::readFileButton_Click()
{
    const QString path = FileDialogs::openFileName(
        this, QStringLiteral("Read Addresses"),
        QStringLiteral("Address lists (*.csv *.txt);;All files (*)"));
    if (path.isEmpty())
        return;
    const QString shownPath = QDir::toNativeSeparators(path);
    const AddressRemoval::FileAddresses file = AddressRemoval::readFile(path);
    if (!file.error.isEmpty()) {
        // Both texts go in with one arg() call, so a "%2" in the path is not filled with the
        // error.
        MessageBoxes::inform(this, QStringLiteral("Quillora could not read %1: %2. Choose "
                                                  "another file.")
                                       .arg(shownPath, file.error));
        return;
    }
    if (file.addresses.isEmpty()) {
        MessageBoxes::inform(this, QStringLiteral("There is no address in %1. Choose the file "
                                                  "that holds them.")
                                       .arg(shownPath));
        return;
    }
    setAddresses(file.addresses);
}

// Removes the addresses of a fresh preview. Of the possible endings, a cancel or an error leaves
// the window open for another try; a removal, or finding them already gone, closes it.
void RemoveAddressesWindow::removeButton_Click()
{
    if (progress->isRunning())
        return;
    showPreview(); // what the box holds now, not what it held a moment ago
    if (m_preview.onList.isEmpty())
        return;
    qsizetype removed = 0;
    StoreError error;
    // Made absolute before the job starts, so the job does not depend on the current folder.
    const QString path = QDir::current().absoluteFilePath(DataControl::fileName());
    // The job gets a list of its own and does not read the window's members from another thread.
    const QStringList onList = m_preview.onList;
    if (!progress->run([&](BulkJob *job) {
            error = BulkWrites::removeAddresses(path, onList, job, &removed);
        }))
        return; // cancelled: rolled back, the list as it was
    // Looked at before the count: after an error, a count of 0 would wrongly be put down to
    // somebody else's change.
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    if (removed == 0) {
        // Another window or program took them off since the preview.
        MessageBoxes::inform(this, QStringLiteral("None of them is on the list any more: "
                                                  "nothing was removed."));
        accept();
        return;
    }
    // Counts records, not addresses: two addresses held in three records are reported as "3
    // records".
    MessageBoxes::inform(this, QStringLiteral("%1 removed from the list. Their addresses are on "
                                              "the do-not-mail list now, which an import leaves "
                                              "out.")
                                   .arg(counted(removed, "record", "records")));
    accept();
}

// Runs the same way as removeButton_Click(), with a question first.
void RemoveAddressesWindow::allowAgainButton_Click()
{
    if (progress->isRunning())
        return;
    showPreview(); // what the box holds now
    if (m_toAllow.isEmpty())
        return;
    // Asked after the fresh preview, so that the number in the question is the number handed to
    // the job. A No leaves everything as it is.
    if (!MessageBoxes::askYesNo(
            this, QStringLiteral("Take %1 off the do-not-mail list? Broadcasts and imports then "
                                 "include %2 again while %3 on the list.")
                      .arg(counted(m_toAllow.size(), "address", "addresses"),
                           QLatin1String(m_toAllow.size() == 1 ? "it" : "them"),
                           QLatin1String(m_toAllow.size() == 1 ? "it is" : "they are"))))
        return;
    qsizetype allowed = 0;
    StoreError error;
    const QString path = QDir::current().absoluteFilePath(DataControl::fileName());
    const QStringList toAllow = m_toAllow;
    if (!progress->run([&](BulkJob *job) {
            error = BulkWrites::allowAgain(path, toAllow, job, &allowed);
        }))
        return; // cancelled: rolled back
    // As with a removal, an error is told apart from a count of 0 before that count is read.
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    if (allowed == 0) {
        // Another window or program took them off since the preview.
        MessageBoxes::inform(this, QStringLiteral("None of them is on the do-not-mail list any "
                                                  "more: nothing was changed."));
        accept();
        return;
    }
    // Coming off the do-not-mail list adds nobody to the mailing list, and so the message says
    // what is still to be done.
    MessageBoxes::inform(this, QStringLiteral("%1 taken off the do-not-mail list. One that is "
                                              "not on the list gets mail once it is added under "
                                              "Users or imported.")
                                   .arg(counted(allowed, "address", "addresses")));
    accept();
}
