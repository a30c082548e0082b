/*
 * Edits the list of files to attach, which lives in the rows of the tree until OK. The constructor
 * fills it from the settings file through addRow(), which keeps each file's path and size as item
 * data. paths() and showTotal() read that data back, not the texts on show. Code that adds or
 * removes rows has to call showTotal() afterwards, as addRow() does not. OK writes the whole list
 * at once, and a failed write leaves the window open with its rows.
 */
#include "windows/attachmentswindow.h"

#include "smtp/mimeparts.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/twips.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Both roles are stored on NameColumn, whatever column shows the value, so readers must ask that
// column for them.
constexpr int kPathRole = Qt::UserRole;
// The file's own size; -1 for one missing.
constexpr int kSizeRole = Qt::UserRole + 1;

// Whether the file is there and can be read now.
bool isReadable(const QString &path)
{
    const QFileInfo info(path);
    // Turns down folders as well as paths that lead nowhere, before any open is tried.
    if (!info.isFile())
        return false;
    // Opening the file is the test itself, as permission flags need not tell what an open would
    // do. Nothing is read, and the file closes when the function returns.
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

} // namespace

AttachmentsWindow::AttachmentsWindow(const ConnectionSettingsFile &file, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
    , m_file(file)
{
    setObjectName(QStringLiteral("AttachmentsWindow"));
    setWindowTitle(QStringLiteral("Attachments"));
    setModal(true);

    lstAttachments = new QTreeWidget(this);
    lstAttachments->setObjectName(QStringLiteral("attachmentList"));
    lstAttachments->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Folder"), QStringLiteral("Size as sent")});
    lstAttachments->setRootIsDecorated(false);
    lstAttachments->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstAttachments->setUniformRowHeights(true);
    // Folder alone takes the spare width; with a stretched last section, Size would not keep the
    // width set below.
    lstAttachments->header()->setStretchLastSection(false);
    lstAttachments->header()->setSectionResizeMode(FolderColumn, QHeaderView::Stretch);
    lstAttachments->setColumnWidth(NameColumn, Twips::toPixels(2400));
    lstAttachments->setColumnWidth(SizeColumn, Twips::toPixels(1300));
    lstAttachments->setMinimumSize(Twips::size(7200, 2400));
    cmdAdd = new QPushButton(QStringLiteral("&Add..."), this);
    cmdAdd->setObjectName(QStringLiteral("addAttachment"));
    // Push buttons in a dialog are auto-default, so without this Enter could press Add when it has
    // the focus.
    cmdAdd->setAutoDefault(false);
    cmdRemove = new QPushButton(QStringLiteral("&Remove"), this);
    cmdRemove->setObjectName(QStringLiteral("removeAttachment"));
    cmdRemove->setAutoDefault(false);
    lblTotal = new QLabel(this);
    lblTotal->setObjectName(QStringLiteral("attachmentsTotal"));
    lblNote = new QLabel(QStringLiteral("Each file is read when Send Mail starts: a change made "
                                        "to it after that does not go out."),
                         this);
    lblNote->setObjectName(QStringLiteral("lblNote"));
    lblNote->setWordWrap(true);

    auto *buttons = new QVBoxLayout;
    buttons->addWidget(cmdAdd);
    buttons->addWidget(cmdRemove);
    buttons->addStretch();
    auto *listRow = new QHBoxLayout;
    listRow->addWidget(lstAttachments, 1);
    listRow->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(listRow, 1);
    layout->addWidget(lblTotal);
    layout->addWidget(lblNote);
    layout->addLayout(Controls::addOkCancelRow(this, &cmdOK, &cmdCancel));

    // The rows go in before the signals are connected, so the total and the state of Remove are
    // set by hand below. That also covers an empty list.
    for (const QString &path : m_file.readAttachments())
        addRow(path);
    showTotal();
    lstAttachments_SelectionChange();

    connect(cmdAdd, &QPushButton::clicked, this, &AttachmentsWindow::cmdAdd_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &AttachmentsWindow::cmdRemove_Click);
    connect(lstAttachments, &QTreeWidget::itemSelectionChanged, this,
            &AttachmentsWindow::lstAttachments_SelectionChange);
    connect(cmdOK, &QPushButton::clicked, this, &AttachmentsWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Gives each path just as addRow() got it, so a list opened and saved untouched keeps its
// spelling, relative paths included.
QStringList AttachmentsWindow::paths() const
{
    QStringList paths;
    for (int row = 0; row < lstAttachments->topLevelItemCount(); ++row)
        paths.append(lstAttachments->topLevelItem(row)->data(NameColumn, kPathRole).toString());
    return paths;
}

// Appends one row: the item's constructor puts it at the end of the list. A missing file gets a
// row too, so it stays in paths() until the user removes it.
void AttachmentsWindow::addRow(const QString &path)
{
    const QFileInfo info(path);
    auto *item = new QTreeWidgetItem(lstAttachments);
    item->setText(NameColumn, info.fileName());
    item->setText(FolderColumn, QDir::toNativeSeparators(info.absolutePath()));
    item->setToolTip(FolderColumn, item->text(FolderColumn));
    item->setData(NameColumn, kPathRole, path);
    item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    // Gone since it was added: shown before a Send Mail that would stop on it.
    if (!info.isFile()) {
        item->setText(SizeColumn, QStringLiteral("missing"));
        item->setData(NameColumn, kSizeRole, qint64(-1));
        item->setForeground(SizeColumn, palette().brush(QPalette::Disabled, QPalette::Text));
        return;
    }
    item->setText(SizeColumn, MimeParts::readableSize(MimeParts::encodedSize(info.size())));
    // The plain size on disk is kept, not the encoded one, because showTotal() does the encoding
    // for each file itself.
    item->setData(NameColumn, kSizeRole, info.size());
}

// Adds up the encoded sizes of the files that are there and counts the missing ones apart. With
// stored sizes 1000, -1 and 500, the total is encodedSize(1000) + encodedSize(500), and the label
// says "1 file missing: remove it".
void AttachmentsWindow::showTotal()
{
    qint64 total = 0;
    int missing = 0;
    const int count = lstAttachments->topLevelItemCount();
    for (int row = 0; row < count; ++row) {
        const qint64 size = lstAttachments->topLevelItem(row)->data(NameColumn, kSizeRole).toLongLong();
        // The -1 mark must not reach encodedSize() or the sum.
        if (size < 0)
            ++missing;
        else
            total += MimeParts::encodedSize(size);
    }
    if (count == 0)
        lblTotal->setText(QStringLiteral("No attachments"));
    else if (missing == 0)
        lblTotal->setText(QStringLiteral("Total: %1 as sent").arg(MimeParts::readableSize(total)));
    else
        lblTotal->setText(QStringLiteral("Total: %1 as sent; %2 missing: remove %3 or put it "
                                         "back before Send Mail")
                              .arg(MimeParts::readableSize(total))
                              .arg(missing == 1 ? QStringLiteral("1 file")
                                                : QStringLiteral("%1 files").arg(missing))
                              .arg(missing == 1 ? QStringLiteral("it") : QStringLiteral("them")));
}

void AttachmentsWindow::cmdAdd_Click()
{
    const QStringList chosen = FileDialogs::openFileNames(
        this, QStringLiteral("Add Attachments"), QStringLiteral("All files (*)"));
    // Stored paths may be relative, so both sides are compared in absolute form. Links are not
    // resolved: a file and a link to it count as two.
    QStringList listed;
    for (const QString &path : paths())
        listed.append(QFileInfo(path).absoluteFilePath());
    QStringList unreadable;
    for (const QString &path : chosen) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        if (listed.contains(absolute))
            continue; // once is enough
        // Unlike a stored path that has gone missing, a new one that cannot be opened gets no row;
        // it is collected for a single message at the end.
        if (!isReadable(absolute)) {
            unreadable.append(QDir::toNativeSeparators(absolute));
            continue;
        }
        addRow(absolute);
        // Keeps the check right within one choice as well, should the same file come twice.
        listed.append(absolute);
    }
    // Comes before the message, so the total is already right while the box is open.
    showTotal();
    if (unreadable.size() == 1)
        MessageBoxes::inform(this, QStringLiteral("%1 could not be read, so it was not added: "
                                                  "check that it is a file that you may open, "
                                                  "then add it again.")
                                       .arg(unreadable.constFirst()));
    else if (!unreadable.isEmpty())
        MessageBoxes::inform(this, QStringLiteral("These could not be read, so they were not "
                                                  "added: %1. Check that they are files that you "
                                                  "may open, then add them again.")
                                       .arg(unreadable.join(QStringLiteral(", "))));
}

void AttachmentsWindow::cmdRemove_Click()
{
    // selectedItems() returns a list of its own, so deleting while going through it is fine; a
    // deleted item takes itself out of the tree. The files on disk are not touched.
    qDeleteAll(lstAttachments->selectedItems());
    showTotal();
    // Called directly, so that Remove is greyed without counting on a selection signal from the
    // deletion.
    lstAttachments_SelectionChange();
}

void AttachmentsWindow::lstAttachments_SelectionChange()
{
    cmdRemove->setEnabled(!lstAttachments->selectedItems().isEmpty());
}

void AttachmentsWindow::cmdOK_Click()
{
    // An empty text means that the list was written. Missing files do not hold up OK; their paths
    // are saved with the rest.
    if (const QString why = m_file.writeAttachments(paths()); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    accept();
}
