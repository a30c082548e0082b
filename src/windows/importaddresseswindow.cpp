/*
 * Shows what an address file would add to the list, lets the user adjust it with tick boxes, and
 * then writes it. load() runs loadPlan as a job of the progress widget, keeps the result in
 * m_preview and adds a box for each further column; it is meant to run once, as a second call
 * would add the boxes again. After that each change of a box calls showPreview, which works out
 * m_toAdd, the texts and the buttons afresh from m_preview. The Import button writes m_toAdd and
 * the ticked fields in a second job and accepts the dialog when that succeeds. While either job
 * runs, reject() cancels it instead of closing the window.
 */
#include "windows/importaddresseswindow.h"

#include "store/bulkjob.h"
#include "store/bulkwrites.h"
#include "store/subscriberstore.h"
#include "windows/widgets/bulkprogress.h"
#include "windows/widgets/messageboxes.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QStringListModel>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// Groups digits the US English way whatever the desktop's locale: 1234567 gives 1,234,567.
QString number(qsizetype n)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(qint64(n));
}

// Only exactly 1 takes the first word, so 0 gives "0 rows". The words may be verbs too:
// showPreview passes "is" and "are" to begin a sentence such as "2 are invalid."
QString counted(qsizetype n, const char *one, const char *many)
{
    return number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

// A cell as a list line shows it: control characters made visible, and
// cut to what a line holds.
QString shownCell(const QString &cell)
{
    // Counted in UTF-16 units. The test comes before a unit is added, so a cell of 60 is shown
    // whole and one of 61 as its first 60 and an ellipsis.
    constexpr qsizetype kMaxShown = 60;
    QString shown;
    for (const QChar c : cell) {
        if (shown.size() == kMaxShown)
            return shown + QChar(char16_t(0x2026)); // an ellipsis
        // The pictures stand in the order of the control codes, so adding the code finds the right
        // one: a tab, 0x09, becomes U+2409. Delete, 0x7F, is outside that run and has its own at
        // U+2421. A line break in a cell therefore cannot split the list line.
        if (c.unicode() < 0x20)
            shown += QChar(char16_t(0x2400 + c.unicode())); // the control pictures
        else if (c.unicode() == 0x7F)
            shown += QChar(char16_t(0x2421));
        else
            shown += c;
    }
    return shown;
}

// The order of the tests matters: a column with a header is called by it even in a file without a
// delimiter.
QString columnDescription(const AddressImport::Preview &preview)
{
    if (!preview.columnHeader.isEmpty())
        return QStringLiteral("the column \"%1\"").arg(preview.columnHeader);
    if (preview.delimiter.isNull())
        return QStringLiteral("one address a line");
    // The column is counted from 0 and shown from 1.
    return QStringLiteral("column %1, the one with an \"@\" in most rows")
        .arg(preview.column + 1);
}

// The null character, which stands for a file without a delimiter, ends up in the last return.
QString delimiterName(QChar delimiter)
{
    if (delimiter == u',')
        return QStringLiteral("comma-separated");
    if (delimiter == u';')
        return QStringLiteral("semicolon-separated");
    if (delimiter == u'\t')
        return QStringLiteral("tab-separated");
    return QStringLiteral("one column");
}

QString invalidLine(const AddressImport::InvalidRow &row)
{
    const QString where = QStringLiteral("Row %1: ").arg(number(row.row));
    switch (row.reason) {
    case AddressImport::InvalidReason::Empty:
        return where + QStringLiteral("no address");
    case AddressImport::InvalidReason::NoAt:
        return where + QStringLiteral("\"%1\" has no \"@\"").arg(shownCell(row.cell));
    case AddressImport::InvalidReason::ControlCharacter:
        return where
            + QStringLiteral("\"%1\" holds a line break, a tab or another control character")
                  .arg(shownCell(row.cell));
    }
    // Reached only by a value outside the three reasons. The switch has no default, so a compiler
    // that checks enum switches can point out a reason added later without a text.
    return where;
}

QString duplicateLine(const AddressImport::DuplicateRow &row)
{
    const QString where =
        QStringLiteral("Row %1: %2 ").arg(number(row.row), shownCell(row.address));
    // Row 0 stands for the list itself; another number is the row of the file where the address
    // came first.
    if (row.earlierRow == 0)
        return where + QStringLiteral("is on the list already");
    return where + QStringLiteral("repeats row %1").arg(number(row.earlierRow));
}

// Duplicates, invalid rows and (unless imported) the unsubscribed ones, one
// line each, in the file's order.
QStringList skippedLines(const AddressImport::Preview &preview, bool includeUnsubscribed)
{
    // The row number is kept beside the text because sorting the texts would put "Row 10" before
    // "Row 2".
    QVector<std::pair<qsizetype, QString>> rows;
    rows.reserve(preview.duplicates.size() + preview.invalid.size()
                 + preview.unsubscribed.size());
    for (const AddressImport::DuplicateRow &row : preview.duplicates)
        rows.append({row.row, duplicateLine(row)});
    for (const AddressImport::InvalidRow &row : preview.invalid)
        rows.append({row.row, invalidLine(row)});
    if (!includeUnsubscribed) {
        for (const AddressImport::UnsubscribedRow &row : preview.unsubscribed) {
            rows.append({row.row, QStringLiteral("Row %1: %2 is on the do-not-mail list")
                                      .arg(number(row.row), shownCell(row.address))});
        }
    }
    // Stable, so that lines with the same row number keep the order in which they were appended
    // above.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList lines;
    lines.reserve(rows.size());
    for (const auto &row : std::as_const(rows))
        lines.append(row.second);
    return lines;
}

QListView *addList(QWidget *parent, const char *name, const QStringList &lines)
{
    auto *list = new QListView(parent);
    list->setObjectName(QLatin1String(name));
    // A view does not own its model, so the list is made the model's parent and the two go
    // together. showPreview casts the model back to QStringListModel: another kind here would
    // break that cast.
    list->setModel(new QStringListModel(lines, list));
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setUniformItemSizes(true); // one line each: long lists lay out at once
    return list;
}

// What load() works out on a thread of its own: the file, the list and the
// plan each take seconds at a million rows.
struct Loaded
{
    QString readError;    // the file could not be read
    StoreError listError; // the list could not be read
    // Complete only when both errors are empty and the job was not cancelled.
    AddressImport::Preview preview;
};

// Runs away from the window's thread, so it touches no widget and speaks only through the job and
// its result. A failure and a cancel both return early with a part-filled result; load() tells
// them apart by looking at what run() returned before it looks at the errors.
Loaded loadPlan(const QString &path, BulkJob *job)
{
    Loaded loaded;
    job->begin(QStringLiteral("Reading the file"), QString());
    AddressImport::FileContents contents = AddressImport::readFile(path);
    if (!contents.error.isEmpty()) {
        loaded.readError = contents.error;
        return loaded;
    }
    // Asked between the stages, so that a cancel while the file was read does not have to wait for
    // the list as well.
    if (!job->going())
        return loaded;
    job->begin(QStringLiteral("Reading the list"), QString());
    AddressArray registered;
    QStringList doNotMail;
    {
        // This thread's own connection, gone once the addresses are out of
        // it: its row identities and pages are no use to the preview.
        DataControl list;
        if (const StoreError error = list.Refresh(); error.isError()) {
            loaded.listError = error;
            return loaded;
        }
        SubscriberRecordset records = list.Recordset();
        registered = records.addresses();
        if (const StoreError error = records.readDoNotMail(&doNotMail); error.isError()) {
            loaded.listError = error;
            return loaded;
        }
    }
    if (!job->going())
        return loaded;
    // The bytes go with the preview, which lets them go once decoded.
    loaded.preview =
        AddressImport::preview(std::move(contents.bytes), registered, doNotMail, {}, job);
    // Nothing below needs the addresses, so their memory is not held while the fields are read.
    registered.clear();
    if (!job->going())
        return loaded;
    // The list's fields only for a file that brings some: a file of
    // addresses alone is imported as it always was.
    AddressImport::Preview &p = loaded.preview;
    // A preview with a problem is turned down by load(), so no time is spent on its fields.
    if (p.problem.isEmpty() && !p.fieldColumns.isEmpty() && !p.listedFields.isEmpty()) {
        job->begin(QStringLiteral("Reading the fields"), QString());
        QHash<QString, FieldValues> fields;
        DataControl list;
        if (const StoreError error = list.allFields(&fields); error.isError()) {
            loaded.listError = error;
            return loaded;
        }
        // The keys are already there from the preview; only their values are filled in. A key with
        // no stored fields gets an empty FieldValues, the default of QHash::value.
        for (auto it = p.listedFields.begin(); it != p.listedFields.end(); ++it)
            *it = fields.value(it.key());
    }
    job->going(); // a cancel meanwhile still ends the load
    return loaded;
}

QLabel *addLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    // File names and column headers end up in these labels. With Qt's default format, text that
    // looks like HTML would be drawn as rich text instead of as it is spelt.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// Makes the controls empty; the file is not opened before load().
ImportAddressesWindow::ImportAddressesWindow(const QString &path, QWidget *parent)
    : QDialog(parent), m_path(path)
{
    setObjectName(QStringLiteral("ImportAddressesWindow"));
    setWindowTitle(QStringLiteral("Import Addresses"));
    setModal(true);
    buildControls();
    resize(520, 460);
}

ImportAddressesWindow::~ImportAddressesWindow() = default;

void ImportAddressesWindow::buildControls()
{
    auto *layout = new QVBoxLayout(this);
    fileLabel = addLabel(this, "fileLabel");
    summaryLabel = addLabel(this, "summaryLabel");
    toAddLabel = addLabel(this, "toAddLabel");
    toAddList = addList(this, "toAddList", {});
    skippedLabel = addLabel(this, "skippedLabel");
    skippedList = addList(this, "skippedList", {});
    layout->addWidget(fileLabel);
    layout->addWidget(summaryLabel);
    layout->addSpacing(6);
    layout->addWidget(toAddLabel);
    // The two lists share spare height three to one.
    layout->addWidget(toAddList, 3);
    layout->addWidget(skippedLabel);
    layout->addWidget(skippedList, 1);
    includeUnsubscribedBox = new QCheckBox(
        QStringLiteral("Import the unsubscribed addresses too (they asked to be removed)"), this);
    includeUnsubscribedBox->setObjectName(QStringLiteral("includeUnsubscribedBox"));
    layout->addWidget(includeUnsubscribedBox);
    connect(includeUnsubscribedBox, &QCheckBox::toggled, this,
            &ImportAddressesWindow::showPreview);

    fieldColumnsGroup = new QGroupBox(QStringLiteral("Keep these columns as fields of each address"),
                                      this);
    fieldColumnsGroup->setObjectName(QStringLiteral("fieldColumnsGroup"));
    auto *columns = new QVBoxLayout(fieldColumnsGroup);
    updateListedBox =
        new QCheckBox(QStringLiteral("Update the fields of addresses already on the list"), this);
    updateListedBox->setObjectName(QStringLiteral("updateListedBox"));
    columns->addSpacing(6); // the boxes of the columns go above, one apart from this
    // The layout belongs to the group, so this makes the box the group's child. showPreview relies
    // on that when it asks whether the focus is inside the group.
    columns->addWidget(updateListedBox);
    connect(updateListedBox, &QCheckBox::toggled, this, &ImportAddressesWindow::showPreview);
    layout->addWidget(fieldColumnsGroup);
    // buildFieldColumns shows the group again when the file has columns to offer.
    fieldColumnsGroup->hide();

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    importButton = new QPushButton(QStringLiteral("Import"), this);
    importButton->setObjectName(QStringLiteral("importButton"));
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(importButton);
    buttons->addWidget(cancelButton);
    progress = new BulkProgress(this);
    layout->addWidget(progress);
    layout->addLayout(buttons);
    connect(importButton, &QPushButton::clicked, this, &ImportAddressesWindow::importButton_Click);
    // reject is virtual, so the override below runs although QDialog's is named here: the same
    // button cancels a running job or closes the window.
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    User = new DataControl(this);
    User->setObjectName(QStringLiteral("User"));
}

// Returns true when there is a preview to show. On false the user has already been told why,
// except after a cancel, which needs no message.
bool ImportAddressesWindow::load()
{
    const QString shownPath = QDir::toNativeSeparators(m_path);
    Loaded loaded;
    const QString path = m_path;
    // The job fills loaded by reference, so it is read only after run() has returned. The path is
    // handed over as a copy, which keeps the job away from the window's members.
    if (!progress->run([&loaded, path](BulkJob *job) { loaded = loadPlan(path, job); }))
        return false; // cancelled: nothing to say
    if (!loaded.readError.isEmpty()) {
        MessageBoxes::inform(parentWidget(),
                             QStringLiteral("Quillora could not read %1: %2. Nothing was "
                                            "imported. Choose another file.")
                                 .arg(shownPath, loaded.readError));
        return false;
    }
    if (loaded.listError.isError()) {
        MessageBoxes::inform(parentWidget(), loaded.listError.message());
        return false;
    }
    // Set before the problem is looked at, so after a false return m_preview may hold a plan that
    // cannot be imported.
    m_preview = std::move(loaded.preview);
    if (!m_preview.problem.isEmpty()) {
        MessageBoxes::inform(parentWidget(),
                             QStringLiteral("Quillora cannot import %1. %2 Nothing was imported.")
                                 .arg(shownPath, m_preview.problem));
        return false;
    }
    buildFieldColumns();
    showPreview();
    return true;
}

// Escape, the close box and the Cancel button come here. During a job the window has to stay,
// since load() or importButton_Click is still waiting in run() and uses the window afterwards.
// Once the job has ended, a further reject closes it.
void ImportAddressesWindow::reject()
{
    if (progress->isRunning()) {
        progress->cancel();
        return;
    }
    QDialog::reject();
}

// Box i stands for fieldColumns[i], and tickedColumns counts on that. A column that cannot be a
// field therefore gets a box as well, unticked and disabled; leaving it out would shift the later
// indexes.
void ImportAddressesWindow::buildFieldColumns()
{
    auto *columns = static_cast<QVBoxLayout *>(fieldColumnsGroup->layout());
    for (qsizetype i = 0; i < m_preview.fieldColumns.size(); ++i) {
        const AddressImport::FieldColumn &column = m_preview.fieldColumns.at(i);
        const bool usable = column.unusable.isEmpty();
        auto *box = new QCheckBox(
            usable ? column.name
                   : QStringLiteral("%1 (cannot be a field: %2)").arg(column.name, column.unusable),
            fieldColumnsGroup);
        box->setObjectName(QStringLiteral("fieldColumnBox%1").arg(i));
        // Ticked before the connection below is made, so that building the boxes does not run
        // showPreview once for each; load() calls it when all are there.
        box->setChecked(usable);
        box->setEnabled(usable);
        if (!usable)
            box->setToolTip(column.unusable);
        connect(box, &QCheckBox::toggled, this, &ImportAddressesWindow::showPreview);
        // Inserted at its own index, each box lands above the spacing and updateListedBox: with
        // two columns they take places 0 and 1, and those two move to 2 and 3.
        columns->insertWidget(int(i), box);
        fieldColumnBoxes.append(box);
    }
    fieldColumnsGroup->setVisible(!fieldColumnBoxes.isEmpty());
}

// Gives positions in m_preview.fieldColumns in ascending order, not column numbers of the file:
// the first and third of three boxes ticked give 0 and 2.
QVector<qsizetype> ImportAddressesWindow::tickedColumns() const
{
    QVector<qsizetype> ticked;
    for (qsizetype i = 0; i < fieldColumnBoxes.size(); ++i) {
        if (fieldColumnBoxes.at(i)->isChecked())
            ticked.append(i);
    }
    return ticked;
}

// Works everything out from m_preview and the boxes, not from what is on the screen, so it can run
// after any change and as often as needed.
void ImportAddressesWindow::showPreview()
{
    const AddressImport::Preview &p = m_preview;
    const bool includeUnsubscribed = includeUnsubscribedBox->isChecked();
    // Kept as a member because the Import button writes exactly this list, the one on the screen.
    m_toAdd = AddressImport::addressesToAdd(p, includeUnsubscribed);
    // All five values go into one arg() call, which fills them in a single pass: a path that
    // contains "%2" is not taken for a place to fill.
    QString file = QStringLiteral("%1\n%2, %3; addresses from %4; %5.")
                       .arg(QDir::toNativeSeparators(QFileInfo(m_path).absoluteFilePath()),
                            AddressImport::nameOf(p.encoding), delimiterName(p.delimiter),
                            columnDescription(p), counted(p.rows, "row", "rows"));
    if (p.emptyRows > 0)
        file += QStringLiteral(" %1 skipped.").arg(counted(p.emptyRows, "empty row", "empty rows"));
    fileLabel->setText(file);

    QStringList summary;
    summary << (m_toAdd.isEmpty()
                    ? QStringLiteral("Nothing will be added.")
                    : QStringLiteral("%1 will be added.")
                          .arg(counted(m_toAdd.size(), "address", "addresses")));
    summary << QStringLiteral("%1 already on the list (letter case aside).")
                   .arg(counted(p.alreadyListed, "is", "are"));
    summary << QStringLiteral("%1 an earlier row of the file.")
                   .arg(counted(p.repeated, "repeats", "repeat"));
    summary << (p.invalid.isEmpty()
                    ? QStringLiteral("None is invalid.")
                    : QStringLiteral("%1 invalid.")
                          .arg(counted(p.invalid.size(), "is", "are")));
    if (!p.unsubscribed.isEmpty()) {
        summary << QStringLiteral("%1 unsubscribed (on the do-not-mail list), %2.")
                       .arg(counted(p.unsubscribed.size(), "is", "are"),
                            includeUnsubscribed ? QStringLiteral("imported all the same")
                                                : QStringLiteral("left out"));
    }
    includeUnsubscribedBox->setVisible(!p.unsubscribed.isEmpty());
    const QVector<qsizetype> ticked = tickedColumns();
    // Without a ticked column there is no field to write, so the update box counts for nothing
    // then.
    const bool updating = updateListedBox->isChecked() && !ticked.isEmpty();
    const qsizetype changed = updating ? AddressImport::listedChangedBy(p, ticked) : 0;
    if (updating && p.alreadyListed > 0) {
        summary << QStringLiteral("%1 already on the list %2 new field values.")
                       .arg(counted(changed, "address", "addresses"),
                            changed == 1 ? QStringLiteral("gets") : QStringLiteral("get"));
    }
    // Disabling the box does not untick it, which is why updating also tests the ticked columns.
    updateListedBox->setEnabled(!ticked.isEmpty());
    summaryLabel->setText(summary.join(QLatin1Char('\n')));

    toAddLabel->setText(QStringLiteral("To be added, in the file's order:"));
    static_cast<QStringListModel *>(toAddList->model())->setStringList(m_toAdd);
    const QStringList skipped = skippedLines(p, includeUnsubscribed);
    skippedLabel->setText(skipped.isEmpty() ? QStringLiteral("Every row will be added.")
                                            : QStringLiteral("Not imported, and why:"));
    static_cast<QStringListModel *>(skippedList->model())->setStringList(skipped);
    skippedList->setVisible(!skipped.isEmpty());
    // A file whose addresses are all on the list can still be worth importing for its fields.
    // changed is 0 unless updating, so it enables Import only when the update was asked for.
    const bool anything = !m_toAdd.isEmpty() || changed > 0;
    importButton->setEnabled(anything);
    // With nothing to import, Enter falls on Cancel rather than on a disabled button.
    QPushButton *answer = anything ? importButton : cancelButton;
    answer->setDefault(true);
    // Ticking a box keeps the focus on it.
    if (!includeUnsubscribedBox->hasFocus() && !fieldColumnsGroup->isAncestorOf(focusWidget()))
        answer->setFocus();
}

void ImportAddressesWindow::importButton_Click()
{
    // The window still takes events during a job, so a second click could otherwise start another
    // import.
    if (progress->isRunning())
        return;
    // The list may have changed since the preview: the store looks again
    // under the write lock, and leaves out what another program added.
    qsizetype added = 0;
    qsizetype updated = 0;
    // The boxes are read here, before the job starts, because the job runs off the window's thread
    // and must not touch widgets.
    const FieldImport fields =
        AddressImport::fieldImport(m_preview, tickedColumns(), updateListedBox->isChecked());
    // Made absolute before the job starts, so the job does not depend on the current directory.
    const QString path = QDir::current().absoluteFilePath(DataControl::fileName());
    const QStringList toAdd = m_toAdd;
    StoreError error;
    if (!progress->run([&](BulkJob *job) {
            error = BulkWrites::importAddresses(path, toAdd, fields, job, &added, &updated);
        }))
        return; // cancelled: rolled back, the preview stays for another try
    if (error.isError()) {
        MessageBoxes::inform(this, error.message());
        return;
    }
    QString result = QStringLiteral("%1 added to the list.")
                         .arg(counted(added, "address", "addresses"));
    // With 10 addresses in the preview and 8 added, the message says that 2 were on the list by
    // then.
    if (added < m_toAdd.size()) {
        result += QStringLiteral(" %1 on the list by then, added meanwhile by another "
                                 "window or program, and left out.")
                      .arg(counted(m_toAdd.size() - added, "was", "were"));
    }
    // Said only when an update was asked for and there is a field to write. A count of 0 is
    // reported too.
    if (fields.updateListed && !fields.names.isEmpty()) {
        result += QStringLiteral(" %1 already on the list got new field values.")
                      .arg(counted(updated, "address", "addresses"));
    }
    MessageBoxes::inform(this, result);
    // Reached only after a successful write; a cancel or an error returns earlier and leaves the
    // window open with its preview.
    accept();
}
