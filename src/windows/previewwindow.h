#pragma once

#include <QDialog>
#include <QStringList>

class Broadcast;
struct MessagePreview;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;

// "Preview": the message exactly as addresses of the list get it, one at a
// time, built by the broadcast's own code from each address's fields as they
// are now, with its HTML version beside the text and its attachments named;
// the whole message source on request. Nothing is sent.
class PreviewWindow : public QDialog
{
    Q_OBJECT

public:
    // What is previewed: a typed text or a recorded one, and whether its
    // placeholders are filled in.
    struct Message
    {
        QString subject;
        QString body;
        bool fillPlaceholders = false;
    };

    PreviewWindow(Broadcast *broadcast, const QStringList &addresses, const Message &message,
                  QWidget *parent = nullptr);

    // A line above the message, such as where its fields come from.
    void setNote(const QString &note);
    void showAddress(int index);
    // One message as built, shown in the controls below the position.
    void showMessage(const MessagePreview &preview);
    int currentIndex() const { return m_index; }

    QLabel *lblPosition = nullptr;
    QLabel *lblNote = nullptr;
    QLabel *lblFrom = nullptr;
    QLabel *lblTo = nullptr;
    QLabel *lblReplyTo = nullptr;
    QLabel *lblListUnsubscribe = nullptr;
    QLabel *lblSubject = nullptr;
    QLabel *lblMissing = nullptr;
    QPlainTextEdit *txtMessage = nullptr;
    QTextBrowser *htmlPreview = nullptr;
    QLabel *lblAttachments = nullptr;
    QCheckBox *chkSource = nullptr;
    QPushButton *cmdPrevious = nullptr;
    QPushButton *cmdNext = nullptr;
    QPushButton *cmdClose = nullptr;

private:
    void showText();
    void showHtml(const MessagePreview &preview);

    Broadcast *m_broadcast;
    QStringList m_addresses;
    Message m_message;
    int m_index = -1;
    QString m_body;
    QByteArray m_source;
};
