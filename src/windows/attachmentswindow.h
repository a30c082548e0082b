#pragma once

#include "store/connectionsettings.h"

#include <QDialog>
#include <QStringList>

class QLabel;
class QPushButton;
class QTreeWidget;

// "Attachments": the files every message of a broadcast carries, each with
// its folder and the size it takes in a message. OK saves the list in
// connection.ini; Cancel changes nothing. The files themselves are read when
// Send Mail starts, not here.
class AttachmentsWindow : public QDialog
{
    Q_OBJECT

public:
    explicit AttachmentsWindow(const ConnectionSettingsFile &file, QWidget *parent = nullptr);

    // The columns of the list.
    enum Column { NameColumn, FolderColumn, SizeColumn };

    // The files as listed, by path, in their order.
    QStringList paths() const;

    QTreeWidget *lstAttachments = nullptr;
    QPushButton *cmdAdd = nullptr;
    QPushButton *cmdRemove = nullptr;
    QLabel *lblTotal = nullptr;
    QLabel *lblNote = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cmdAdd_Click();
    void cmdRemove_Click();
    void cmdOK_Click();
    void lstAttachments_SelectionChange();

private:
    void addRow(const QString &path);
    void showTotal();

    ConnectionSettingsFile m_file;
};
