#pragma once

#include <QDialog>

class AddressListModel;
class DataControl;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

// "Address List": every address once with its fields, searched as one types
// and sorted by any column. A field's cell is edited in place and saved at
// once; the addresses themselves change through Users, Import and Remove
// Addresses.
class AddressListWindow : public QDialog
{
    Q_OBJECT

public:
    explicit AddressListWindow(QWidget *parent = nullptr);
    ~AddressListWindow() override;

    // Reads the list. False when it cannot be read; a message has said why.
    bool load();

    QLabel *searchLabel = nullptr;
    QLineEdit *searchBox = nullptr;
    QTableView *addressTable = nullptr;
    QLabel *countLabel = nullptr;
    QPushButton *closeButton = nullptr;
    AddressListModel *model = nullptr;
    DataControl *User = nullptr;

private slots:
    void searchBox_Change(const QString &text);

private:
    void buildControls();
    void showCount();
};
