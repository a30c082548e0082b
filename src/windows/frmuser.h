#pragma once

#include "store/settingsfile.h"
#include "windows/widgets/addresslistbox.h" // List1 is read by its users

#include <QDialog>

class AddressListBoxModel;
class DataControl;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class StoreError;

// "User Settings": the registered addresses (add, remove) and the three
// settings of setting.txt. Made afresh for each opening; it loads in its
// constructor and closes only through Exit: once the settings are saved, or
// when they cannot be and the user chooses to leave without saving.
class frmUser : public QDialog
{
    Q_OBJECT

public:
    explicit frmUser(const SettingsFile &settingsFile, QWidget *parent = nullptr);
    ~frmUser() override;

    QLabel *Label1 = nullptr;
    QGroupBox *Frame1 = nullptr;
    QLineEdit *txtEmail = nullptr;
    QPushButton *cmdAdd = nullptr;
    AddressListBox *List1 = nullptr;
    QPushButton *cmdRemove = nullptr;
    QGroupBox *Frame2 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *Text1 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *Text2 = nullptr;
    QLabel *Label4 = nullptr;
    QLineEdit *Text3 = nullptr;
    QPushButton *cmdExit = nullptr;
    DataControl *User = nullptr;

public slots:
    // Escape, the window manager's close and the like end up here: only
    // Exit closes the window.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void cmdAdd_Click();
    void cmdRemove_Click();
    void cmdExit_Click();

private:
    void buildControls();
    void fitFontToCaptions();
    void Form_Load();
    void fillList();
    void showSettings();
    QString captionOfBoxWithControlCharacter() const;
    bool refreshStore();
    bool succeeded(const StoreError &error);

    SettingsFile m_settingsFile;
    AddressListBoxModel *m_listed = nullptr;
};
