#include "windows/frmuser.h"

#include "windows/addresslistboxmodel.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/twips.h"
#include "store/subscriberstore.h"

#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const QColor kBlue(0, 0, 255);
const QColor kTeal(0, 128, 128);

// Blank tests strip the space character only: a tab is content.
bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char(' '))
            return false;
    }
    return true;
}

QLineEdit *addTextBox(QWidget *parent, const char *name, int left, int top, int width, int height)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(Twips::rect(left, top, width, height));
    return box;
}

// A settings box holds whatever setting.txt can: a value read from the file
// is shown, and saved again, whole.
QLineEdit *addSettingsBox(QWidget *parent, const char *name, int left, int top, int width,
                          int height)
{
    QLineEdit *box = addTextBox(parent, name, left, top, width, height);
    box->setMaxLength(int(SettingsFile::kMaxFileSize));
    return box;
}

// A line break would shift the lines of setting.txt; a tab or another
// control character has no business in a host name or a mail header.
bool holdsControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

QString leaveWithoutSavingQuestion(const SettingsFile &file, const QString &error)
{
    return QStringLiteral("The settings could not be saved to %1: %2.\n\n"
                          "The file keeps its old contents. Leave this window without saving "
                          "the settings?\n\n"
                          "No keeps the window open with what you typed: make sure the folder "
                          "can be written to and has room, then click Exit again.")
        .arg(QDir::toNativeSeparators(file.path()), error);
}

// The caption takes the colour; the controls inside keep the window's.
void setCaptionColour(QGroupBox *frame, const QColor &colour)
{
    const QColor plain = frame->palette().color(QPalette::WindowText);
    QPalette coloured = frame->palette();
    coloured.setColor(QPalette::WindowText, colour);
    frame->setPalette(coloured);
    for (QWidget *control : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        QPalette own = control->palette();
        own.setColor(QPalette::WindowText, plain); // set, so no longer taken from the frame
        control->setPalette(own);
    }
}

} // namespace

frmUser::frmUser(const SettingsFile &settingsFile, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_settingsFile(settingsFile)
{
    setObjectName(QStringLiteral("frmUser"));
    setWindowTitle(QStringLiteral("User Settings"));
    setModal(true);
    buildControls();
    fitFontToCaptions();
    setFixedSize(Twips::size(4050, 3885));
    // Not moved here: a dialog that was never moved is centred over its
    // owner window when shown, frame included.
    txtEmail->setFocus();

    Form_Load();
}

frmUser::~frmUser() = default;

void frmUser::buildControls()
{
    // First, so that the frames cover it but for the strip between them.
    Label1 = Controls::addLabel(this, "Label1", QStringLiteral("User"), 2610, 1755);

    Frame1 = new QGroupBox(QStringLiteral("Registered Users"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(Twips::rect(135, 45, 3765, 1785));
    Frame1->setAutoFillBackground(true);

    txtEmail = addTextBox(Frame1, "txtEmail", 165, 255, 2460, 345);
    cmdAdd = Controls::addButton(Frame1, "cmdAdd", QStringLiteral("Add"), 2655, 255, 930, 345);
    List1 = new AddressListBox(Frame1);
    List1->setObjectName(QStringLiteral("List1"));
    List1->setGeometry(Twips::rect(165, 630, 3420, 645));
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listed = new AddressListBoxModel(List1);
    List1->setModel(m_listed);
    cmdRemove = Controls::addButton(Frame1, "cmdRemove", QStringLiteral("Remove"), 165, 1305,
                                    3405, 345);
    setCaptionColour(Frame1, kBlue);

    Frame2 = new QGroupBox(QStringLiteral("Settings"), this);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setGeometry(Twips::rect(120, 1920, 3825, 1410));
    Frame2->setAutoFillBackground(true);

    Label2 = Controls::addLabel(Frame2, "Label2", QStringLiteral("SMTP"), 75, 270);
    Text1 = addSettingsBox(Frame2, "Text1", 1380, 240, 2325, 330);
    Label3 = Controls::addLabel(Frame2, "Label3", QStringLiteral("Senders Name"), 75, 615);
    Text2 = addSettingsBox(Frame2, "Text2", 1380, 600, 2325, 330);
    Label4 = Controls::addLabel(Frame2, "Label4", QStringLiteral("Senders address"), 60, 990);
    Text3 = addSettingsBox(Frame2, "Text3", 1380, 945, 2325, 330);
    setCaptionColour(Frame2, kTeal);

    cmdExit = Controls::addButton(this, "cmdExit", QStringLiteral("Exit"), 375, 3405, 3405, 345);
    connect(cmdAdd, &QPushButton::clicked, this, &frmUser::cmdAdd_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &frmUser::cmdRemove_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmUser::cmdExit_Click);

    setTabOrder(txtEmail, cmdAdd);
    setTabOrder(cmdAdd, List1);
    setTabOrder(List1, cmdRemove);
    setTabOrder(cmdRemove, Text1);
    setTabOrder(Text1, Text2);
    setTabOrder(Text2, Text3);
    setTabOrder(Text3, cmdExit);

    User = new DataControl(this);
    User->setObjectName(QStringLiteral("User"));
}

void frmUser::fitFontToCaptions()
{
    // The layout was drawn for a font narrower than most desktops' default.
    // A settings caption that would run under its box is set condensed, and
    // smaller only if that is not enough; everything else keeps the
    // desktop's font.
    const std::pair<QLabel *, const QLineEdit *> rows[] = {
        {Label2, Text1}, {Label3, Text2}, {Label4, Text3}};
    constexpr qreal kStep = 0.25;
    constexpr qreal kSmallest = 6.0;
    for (const auto &[label, box] : rows) {
        const auto fits = [label = label, box = box] {
            return label->x() + label->sizeHint().width() <= box->x();
        };
        if (fits())
            continue;
        QFont narrower = label->font();
        if (narrower.pointSizeF() <= 0)
            continue; // a font sized in pixels: left as it is
        narrower.setStretch(QFont::SemiCondensed);
        label->setFont(narrower);
        while (!fits() && narrower.pointSizeF() - kStep >= kSmallest) {
            narrower.setPointSizeF(narrower.pointSizeF() - kStep);
            label->setFont(narrower);
        }
        label->adjustSize();
    }
}

void frmUser::reject()
{
}

void frmUser::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept(); // no default and no cancel button
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void frmUser::Form_Load()
{
    // A store that cannot be read is not an empty one: the settings are
    // still shown, so that Exit does not ask for all three anew.
    if (!refreshStore()) {
        showSettings();
        return;
    }
    if (User->Recordset().RecordCount() < 1)
        return; // an empty store: the settings are not read either
    fillList();
    showSettings();
}

void frmUser::fillList()
{
    // The record set's packed addresses, shared: a million are listed at
    // once, without a walk or an item each.
    m_listed->setAddresses(User->Recordset().addresses());
}

void frmUser::showSettings()
{
    // A box whose line the file lacks stays empty.
    const Settings settings = m_settingsFile.ReadSettingsFile();
    Text1->setText(settings.server.value_or(QString()));
    Text2->setText(settings.senderName.value_or(QString()));
    Text3->setText(settings.senderAddress.value_or(QString()));
}

void frmUser::cmdAdd_Click()
{
    if (!refreshStore())
        return;
    if (isBlank(txtEmail->text()))
        return;
    const QString address = txtEmail->text(); // as typed, spaces and all
    SubscriberRecordset records = User->Recordset();
    records.AddNew();
    records.Fields(QStringLiteral("email")).setValue(address);
    // Looked up and written as one step: of two programs adding the same
    // address at once, the second finds it registered. The list grows only
    // once the store has the record.
    const StoreError added = records.UpdateUnlessRegistered();
    if (added.kind() == StoreError::AlreadyRegistered) {
        MessageBoxes::inform(this, address + QStringLiteral(" already registered"));
        return;
    }
    if (!succeeded(added))
        return;
    m_listed->append(address);
    txtEmail->setText(QString());
}

void frmUser::cmdRemove_Click()
{
    if (!refreshStore())
        return;
    const QModelIndexList selected = List1->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return; // nothing selected: nothing to delete
    const QString address = selected.first().data().toString();
    const int index = selected.first().row();

    // The filter ignores letter case; the entry stands for the first record
    // spelt exactly like it. When there is none, the record is gone already
    // (another window or program removed it) and only the entry goes.
    SubscriberRecordset records = User->Recordset();
    if (!succeeded(records.Filter(address)))
        return;
    while (!records.isEOF() && records.Fields(QStringLiteral("email")).Value() != address)
        records.MoveNext();
    if (!succeeded(records.Delete(SubscriberRecordset::AffectCurrent)))
        return;

    m_listed->removeAt(index);
    List1->clearSelection();
    List1->setCurrentIndex(QModelIndex());
}

void frmUser::cmdExit_Click()
{
    // Every control whose name begins with "Text" must hold more than spaces.
    for (const QWidget *control : findChildren<QWidget *>()) {
        if (!control->objectName().startsWith(QLatin1String("Text")))
            continue;
        if (isBlank(control->property("text").toString())) {
            MessageBoxes::inform(this, QStringLiteral("Incomplete Information"));
            return;
        }
    }
    const QString unsaveable = captionOfBoxWithControlCharacter();
    if (!unsaveable.isEmpty()) {
        MessageBoxes::inform(
            this, QStringLiteral("The \"%1\" box holds a line break, a tab or another "
                                 "control character, which the setting cannot keep.\n\n"
                                 "Type the value on one line, without tabs, and click Exit "
                                 "again.")
                      .arg(unsaveable));
        return;
    }
    const SettingsWriteResult saved =
        m_settingsFile.WriteSettingsFile({Text1->text(), Text2->text(), Text3->text()});
    if (!saved.ok) {
        // A folder that cannot be written to stays so: leaving must be possible.
        if (MessageBoxes::askYesNo(this, leaveWithoutSavingQuestion(m_settingsFile, saved.error)))
            done(QDialog::Rejected);
        return;
    }
    accept();
}

QString frmUser::captionOfBoxWithControlCharacter() const
{
    const std::pair<const QLabel *, const QLineEdit *> rows[] = {
        {Label2, Text1}, {Label3, Text2}, {Label4, Text3}};
    for (const auto &[label, box] : rows) {
        if (holdsControlCharacter(box->text()))
            return label->text();
    }
    return {};
}

bool frmUser::refreshStore()
{
    return succeeded(User->Refresh());
}

bool frmUser::succeeded(const StoreError &error)
{
    if (!error.isError())
        return true;
    MessageBoxes::inform(this, error.message());
    return false;
}
