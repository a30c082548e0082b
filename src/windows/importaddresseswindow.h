#pragma once

#include "store/addressimport.h"

#include <QDialog>

class BulkProgress;
class DataControl;
class QCheckBox;
class QGroupBox;
class QLabel;
class QListView;
class QPushButton;

// "Import Addresses": what importing one file would do, before anything is
// written (how many will be added, are on the list already, repeat an
// earlier row, are invalid), the addresses to be added, each row left out
// and why, the other columns to bring as fields of the addresses, and Import
// or Cancel. Made afresh for each file.
class ImportAddressesWindow : public QDialog
{
    Q_OBJECT

public:
    ImportAddressesWindow(const QString &path, QWidget *parent = nullptr);
    ~ImportAddressesWindow() override;

    // Reads the file and the list and shows the preview. False when there
    // is nothing to show: the file cannot be read or imported, or the list
    // cannot be read; a message has said why.
    bool load();

    QLabel *fileLabel = nullptr;
    QLabel *summaryLabel = nullptr;
    QLabel *toAddLabel = nullptr;
    QListView *toAddList = nullptr;
    // The rows not imported, in the file's order: duplicates and invalid ones.
    QLabel *skippedLabel = nullptr;
    QListView *skippedList = nullptr;
    // Shown when the file holds addresses of the do-not-mail list.
    QCheckBox *includeUnsubscribedBox = nullptr;
    // The columns beside the address column, one box each in the file's
    // order; hidden for a file of addresses alone.
    QGroupBox *fieldColumnsGroup = nullptr;
    QVector<QCheckBox *> fieldColumnBoxes;
    QCheckBox *updateListedBox = nullptr;
    QPushButton *importButton = nullptr;
    QPushButton *cancelButton = nullptr;
    // The line of a load or an import that takes longer than a second.
    BulkProgress *progress = nullptr;
    DataControl *User = nullptr;

public slots:
    // Cancel, Escape or closing during long work stops the work instead.
    void reject() override;

private slots:
    void importButton_Click();

private:
    void buildControls();
    void buildFieldColumns();
    void showPreview();
    QVector<qsizetype> tickedColumns() const;

    QString m_path;
    AddressImport::Preview m_preview;
    QStringList m_toAdd; // what Import writes, the unsubscribed included or not
};
