/*
 * Lets the user edit the message settings in a modal dialog and saves them once they pass the
 * checks. The constructor builds the controls, fills them from the settings file and only then
 * connects the handlers, so that loading sets none of them off. From there the controls themselves
 * hold the state: typedOptions() reads them back into one MessageSettings, which cmdOK_Click()
 * checks and writes. The list id needs one thing more, m_listIdTyped, which tells whether it still
 * follows the list name or was typed by the user.
 */
#include "windows/messageoptionswindow.h"

#include "broadcast/connectiondelivery.h"
#include "broadcast/richcontent.h"
#include "smtp/smtpmessage.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QLabel *addLabel(QWidget *parent, const char *name, const QString &text)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// Makes a line edit at least 48 average characters wide, or wider where the placeholder needs it.
// With characters of 6 pixels the floor is 288; a placeholder of 300 pixels with no extra margins
// asks for 304 plus the style's frame, and so wins.
QLineEdit *addText(QWidget *parent, const char *name, const QString &placeholder)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setPlaceholderText(placeholder);
    // Wide enough for the whole placeholder: cut, the link's would lose its
    // {email}. A line edit keeps 2 pixels of margin each side of its text.
    constexpr int kTextMargin = 2;
    // The style decides how much frame goes round the text, and it can only tell from an option
    // filled in as a line edit fills its own. A fixed number of pixels would be wrong under
    // another style.
    QStyleOptionFrame frame;
    frame.initFrom(box);
    frame.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, box);
    frame.state |= QStyle::State_Sunken;
    const QMargins margins = box->textMargins() + box->contentsMargins();
    const QSize text(box->fontMetrics().horizontalAdvance(placeholder) + 2 * kTextMargin
                         + margins.left() + margins.right(),
                     box->fontMetrics().height());
    const int placeholderWidth =
        box->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, text, box).width();
    box->setMinimumWidth(std::max(box->fontMetrics().averageCharWidth() * 48, placeholderWidth));
    return box;
}

// The domain of the sender's address as a list id holds it: in ASCII, an
// international name in its xn-- form.
QByteArray domainOf(const QString &address)
{
    // Without an @ there is no domain to take, and the result is empty.
    if (!address.contains(QLatin1Char('@')))
        return {};
    const QString domain = address.section(QLatin1Char('@'), -1).trimmed().toLower();
    // "bücher.example" becomes "xn--bcher-kva.example". toAce() returns nothing for a name it
    // cannot convert; the lower-case name then goes on in UTF-8 instead of being lost.
    const QByteArray ace = QUrl::toAce(domain);
    return ace.isEmpty() ? domain.toUtf8() : ace;
}

} // namespace

// With no sender and no text given, the list id is made with an empty domain and an HTML version
// is checked with an empty message.
MessageOptionsWindow::MessageOptionsWindow(const ConnectionSettingsFile &file, QWidget *parent)
    : MessageOptionsWindow(file, QString(), QString(), parent)
{
}

// The typed text is held as a copy, so an HTML version is checked with the message as it was when
// the dialog was made. The sender's address is cut down to its domain at once, since nothing else
// of it is used here.
MessageOptionsWindow::MessageOptionsWindow(const ConnectionSettingsFile &file,
                                           const QString &senderAddress,
                                           const QString &typedBody, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_file(file)
    , m_typedBody(typedBody)
    , m_senderDomain(domainOf(senderAddress))
{
    setObjectName(QStringLiteral("MessageOptionsWindow"));
    setWindowTitle(QStringLiteral("Message Options"));
    setModal(true);

    lblUnsubscribeAddress = addLabel(this, "lblUnsubscribeAddress",
                                     QStringLiteral("&Unsubscribe address:"));
    txtUnsubscribeAddress = addText(this, "txtUnsubscribeAddress",
                                    QStringLiteral("receives unsubscribe requests by mail"));
    lblUnsubscribeLink = addLabel(this, "lblUnsubscribeLink", QStringLiteral("Unsubscribe &link:"));
    txtUnsubscribeLink = addText(this, "txtUnsubscribeLink",
                                 QStringLiteral("https://example.org/unsubscribe?address={email}"));
    lblLinkNote = addLabel(this, "lblLinkNote", QString());
    lblLinkNote->setWordWrap(true);
    lblReplyTo = addLabel(this, "lblReplyTo", QStringLiteral("&Reply-To:"));
    txtReplyTo = addText(this, "txtReplyTo", QStringLiteral("where replies go, if not the sender"));
    chkUnsubscribeLine = new QCheckBox(
        QStringLiteral("&Add an unsubscribe line at the end of the message"), this);
    chkUnsubscribeLine->setObjectName(QStringLiteral("chkUnsubscribeLine"));
    chkFillPlaceholders =
        new QCheckBox(QStringLiteral("&Fill in placeholders from the address list"), this);
    chkFillPlaceholders->setObjectName(QStringLiteral("fillPlaceholders"));
    // The & in a label's text works as a shortcut only through a buddy: Alt+U then puts the cursor
    // in the address field.
    lblUnsubscribeAddress->setBuddy(txtUnsubscribeAddress);
    lblUnsubscribeLink->setBuddy(txtUnsubscribeLink);
    lblReplyTo->setBuddy(txtReplyTo);

    auto *grid = new QGridLayout;
    grid->addWidget(lblUnsubscribeAddress, 0, 0);
    grid->addWidget(txtUnsubscribeAddress, 0, 1);
    grid->addWidget(lblUnsubscribeLink, 1, 0);
    grid->addWidget(txtUnsubscribeLink, 1, 1);
    grid->addWidget(lblLinkNote, 2, 1);
    grid->addWidget(lblReplyTo, 3, 0);
    grid->addWidget(txtReplyTo, 3, 1);
    grid->addWidget(chkUnsubscribeLine, 4, 0, 1, 2);
    grid->addWidget(chkFillPlaceholders, 5, 0, 1, 2);

    // Made before OK and Cancel, so that the tab order runs through them
    // after the controls above.
    fraRich = new QGroupBox(QStringLiteral("HTML version and list"), this);
    fraRich->setObjectName(QStringLiteral("fraRich"));
    chkHtmlVersion = new QCheckBox(QStringLiteral("Send an &HTML version"), fraRich);
    chkHtmlVersion->setObjectName(QStringLiteral("htmlVersion"));
    optHtmlFromMarkdown =
        new QRadioButton(QStringLiteral("from the message, read as &Markdown"), fraRich);
    optHtmlFromMarkdown->setObjectName(QStringLiteral("htmlFromMarkdown"));
    // "&file" would share F with the placeholders' box above.
    optHtmlFromFile = new QRadioButton(QStringLiteral("from an HTML fil&e..."), fraRich);
    optHtmlFromFile->setObjectName(QStringLiteral("htmlFromFile"));
    // The group is exclusive: checking one radio unchecks the other. The code below relies on this
    // and just checks the one it wants.
    m_htmlSources = new QButtonGroup(this);
    m_htmlSources->addButton(optHtmlFromMarkdown);
    m_htmlSources->addButton(optHtmlFromFile);
    txtHtmlFile = new QLineEdit(fraRich);
    txtHtmlFile->setObjectName(QStringLiteral("htmlFile"));
    // The user cannot type a path here; it comes from the settings or from the file chooser.
    txtHtmlFile->setReadOnly(true);
    txtHtmlFile->setPlaceholderText(QStringLiteral("no file chosen"));
    cmdChooseHtmlFile = new QPushButton(QStringLiteral("Choose..."), fraRich);
    cmdChooseHtmlFile->setObjectName(QStringLiteral("chooseHtmlFile"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then open
    // the file chooser.
    cmdChooseHtmlFile->setAutoDefault(false);
    lblListName = addLabel(fraRich, "lblListName", QStringLiteral("List &name:"));
    txtListName = addText(fraRich, "listName", QStringLiteral("as readers' programs show the list"));
    lblListId = addLabel(fraRich, "lblListId", QStringLiteral("List &id:"));
    txtListId = addText(fraRich, "listId", QStringLiteral("made from the name and your domain"));
    lblListName->setBuddy(txtListName);
    lblListId->setBuddy(txtListId);

    // The radios stand indented under the box they depend on.
    const int indent = chkHtmlVersion->style()->pixelMetric(QStyle::PM_IndicatorWidth)
        + chkHtmlVersion->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    auto *richGrid = new QGridLayout(fraRich);
    richGrid->addWidget(chkHtmlVersion, 0, 0, 1, 3);
    richGrid->addWidget(optHtmlFromMarkdown, 1, 1, 1, 2);
    richGrid->addWidget(optHtmlFromFile, 2, 1, 1, 2);
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(txtHtmlFile, 1);
    fileRow->addWidget(cmdChooseHtmlFile);
    richGrid->addLayout(fileRow, 3, 2);
    richGrid->addWidget(lblListName, 4, 0, 1, 2);
    richGrid->addWidget(txtListName, 4, 2);
    richGrid->addWidget(lblListId, 5, 0, 1, 2);
    richGrid->addWidget(txtListId, 5, 2);
    // No widget stands in column 0 alone, so it is this width that makes the indent: the check
    // box's indicator plus the gap before its label, for example 13 + 6 = 19 pixels.
    richGrid->setColumnMinimumWidth(0, indent);
    richGrid->setColumnStretch(2, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(fraRich);
    // Sets cmdOK and cmdCancel, which are null until here and are connected further down.
    layout->addLayout(Controls::addOkCancelRow(this, &cmdOK, &cmdCancel));

    // The stored values go in before any handler is connected. Otherwise setting the list name
    // would run txtListName_Change(), which could put a made id in the list id field.
    const MessageSettings options = m_file.readMessageSettings();
    txtUnsubscribeAddress->setText(options.unsubscribeAddress);
    txtUnsubscribeLink->setText(options.unsubscribeLink);
    txtReplyTo->setText(options.replyTo);
    chkUnsubscribeLine->setChecked(options.unsubscribeLine);
    chkFillPlaceholders->setChecked(options.fillPlaceholders);
    chkHtmlVersion->setChecked(options.htmlVersion != MessageSettings::HtmlVersion::None);
    // The file is kept while the other choice is made, and so shown; with
    // the box off, ticking it again brings the file back.
    const bool fromFile = options.htmlVersion == MessageSettings::HtmlVersion::File
        || (options.htmlVersion == MessageSettings::HtmlVersion::None
            && !options.htmlFile.isEmpty());
    (fromFile ? optHtmlFromFile : optHtmlFromMarkdown)->setChecked(true);
    // Shown the way the platform writes paths, so "C:/news/a.html" reads with backslashes on
    // Windows; typedOptions() turns it back.
    txtHtmlFile->setText(QDir::toNativeSeparators(options.htmlFile));
    txtListName->setText(options.listName);
    // An empty id, or one equal to what the stored name and the present domain make, goes on
    // following the name. An id made with an earlier domain no longer matches, and so is kept as
    // if it had been typed.
    txtListId->setText(options.listId);
    // An id that is not the one the name makes was typed by hand.
    m_listIdTyped = !options.listId.isEmpty()
        && options.listId != QString::fromLatin1(SmtpMessage::listIdFor(options.listName,
                                                                         m_senderDomain));
    // Called by hand because the box is not connected yet, and because setChecked() gives no
    // signal when the state stays the same.
    chkHtmlVersion_Click();

    connect(txtUnsubscribeLink, &QLineEdit::textChanged, this,
            &MessageOptionsWindow::txtUnsubscribeLink_Change);
    connect(chkHtmlVersion, &QCheckBox::toggled, this, &MessageOptionsWindow::chkHtmlVersion_Click);
    // clicked, not toggled: it comes from the user alone. With toggled, the setChecked() in
    // cmdChooseHtmlFile_Click() would run this handler too.
    connect(optHtmlFromFile, &QRadioButton::clicked, this,
            &MessageOptionsWindow::optHtmlFromFile_Click);
    connect(cmdChooseHtmlFile, &QPushButton::clicked, this,
            &MessageOptionsWindow::cmdChooseHtmlFile_Click);
    connect(txtListName, &QLineEdit::textChanged, this, &MessageOptionsWindow::txtListName_Change);
    // Only the user's own edits: the id the name fills in is no edit.
    connect(txtListId, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_listIdTyped = !text.trimmed().isEmpty(); });
    connect(cmdOK, &QPushButton::clicked, this, &MessageOptionsWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The note's longest text sets the size once, so that the window never
    // changes size while the link is typed.
    lblLinkNote->setText(QStringLiteral("This link has no {email}: the page it opens has to ask "
                                        "for the address."));
    // The size comes from the finished layout, so each control and text has to be in place before
    // this line.
    setFixedSize(sizeHint());
    // Replaces the measuring text with the note that fits the stored link.
    txtUnsubscribeLink_Change();
}

// Picks the note for one of three cases: no link, a link with the recipient in it, or a link
// without.
void MessageOptionsWindow::txtUnsubscribeLink_Change()
{
    // A throwaway object, filled with the link alone, lets MessageSettings itself decide whether
    // the recipient is named. The rule is then not written a second time here, and nothing is
    // saved.
    MessageSettings options;
    options.unsubscribeLink = txtUnsubscribeLink->text().trimmed();
    if (options.unsubscribeLink.isEmpty())
        lblLinkNote->setText(QStringLiteral("With a link, a one-click unsubscribe is offered; "
                                            "{email} in it stands for the recipient's address."));
    else if (options.linkNamesRecipient())
        lblLinkNote->setText(QStringLiteral("{email} becomes each recipient's address, "
                                            "percent-encoded."));
    else
        lblLinkNote->setText(QStringLiteral("This link has no {email}: the page it opens has to "
                                            "ask for the address."));
}

// Only greys the controls out. The chosen radio and the file path stay as they are, so unticking
// and ticking the box loses nothing.
void MessageOptionsWindow::chkHtmlVersion_Click()
{
    const bool on = chkHtmlVersion->isChecked();
    optHtmlFromMarkdown->setEnabled(on);
    optHtmlFromFile->setEnabled(on);
    txtHtmlFile->setEnabled(on);
    cmdChooseHtmlFile->setEnabled(on);
}

// The radio is already checked when this runs. With a path in the field there is nothing to ask; a
// different file is chosen with the button.
void MessageOptionsWindow::optHtmlFromFile_Click()
{
    // No file yet and none chosen: the choice goes back to the Markdown.
    if (txtHtmlFile->text().isEmpty() && !chooseHtmlFile())
        optHtmlFromMarkdown->setChecked(true);
}

// Choosing a file also selects it as the source. A cancelled chooser leaves both the radio and the
// earlier path alone.
void MessageOptionsWindow::cmdChooseHtmlFile_Click()
{
    if (chooseHtmlFile())
        optHtmlFromFile->setChecked(true);
}

// Returns true only if a file was picked. On an empty path, which a cancelled dialog gives, the
// field keeps what it had, and the caller decides what becomes of the radio.
bool MessageOptionsWindow::chooseHtmlFile()
{
    const QString path = FileDialogs::openFileName(
        this, QStringLiteral("HTML Version"),
        QStringLiteral("HTML files (*.html *.htm);;All files (*)"));
    if (path.isEmpty())
        return false;
    txtHtmlFile->setText(QDir::toNativeSeparators(path));
    return true;
}

// Remakes the id at each change of the name until the user types one. setText() does not send
// textEdited, so filling the id in here leaves m_listIdTyped false. Emptying the id by hand clears
// the flag as well, and the next change of the name fills it in again.
void MessageOptionsWindow::txtListName_Change()
{
    if (!m_listIdTyped)
        txtListId->setText(QString::fromLatin1(
            SmtpMessage::listIdFor(txtListName->text().trimmed(), m_senderDomain)));
}

// Reads the controls into a new MessageSettings without checking or saving anything. The texts are
// trimmed, so a field holding just spaces counts as empty.
MessageSettings MessageOptionsWindow::typedOptions() const
{
    MessageSettings options;
    options.unsubscribeAddress = txtUnsubscribeAddress->text().trimmed();
    options.unsubscribeLink = txtUnsubscribeLink->text().trimmed();
    options.replyTo = txtReplyTo->text().trimmed();
    options.unsubscribeLine = chkUnsubscribeLine->isChecked();
    options.fillPlaceholders = chkFillPlaceholders->isChecked();
    // With the box off, htmlVersion keeps the value a new MessageSettings starts with, which
    // cmdOK_Click() takes to be None.
    if (chkHtmlVersion->isChecked())
        options.htmlVersion = optHtmlFromFile->isChecked() ? MessageSettings::HtmlVersion::File
                                                           : MessageSettings::HtmlVersion::Markdown;
    // Kept whatever the box and the radios say. The constructor needs the path of an unused file
    // to offer it again.
    options.htmlFile = QDir::fromNativeSeparators(txtHtmlFile->text());
    options.listName = txtListName->text().trimmed();
    options.listId = txtListId->text().trimmed();
    return options;
}

// Each check answers with the reason why not, and an empty text means all is well. The first
// reason found is shown and the dialog stays open with everything still typed in; nothing is
// written before the last check has passed.
void MessageOptionsWindow::cmdOK_Click()
{
    const MessageSettings options = typedOptions();
    if (const QString why = ConnectionDelivery::whyUnusable(options); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    if (const QString why = SmtpMessage::whyListIdUnusable(options.listName, options.listId);
        !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    // Only an HTML version that will be sent is checked. A path left from an earlier choice, to a
    // file since deleted for example, does not keep OK from working while the box is off.
    if (options.htmlVersion != MessageSettings::HtmlVersion::None) {
        if (const QString why = RichContent::whyHtmlUnusable(options, m_typedBody);
            !why.isEmpty()) {
            MessageBoxes::inform(this, QStringLiteral("The HTML version cannot go out as it "
                                                      "is:\n%1")
                                           .arg(why));
            return;
        }
    }
    // A failed save also leaves the dialog open, so the user can try again. accept() is reached
    // only once the settings are written.
    if (const QString why = m_file.writeMessageSettings(options); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    accept();
}
