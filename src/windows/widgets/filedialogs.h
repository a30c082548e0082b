#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Every file the user picks goes through here. Tests install a responder
// that names the file instead of showing a dialog.
class FileDialogResponder
{
public:
    virtual ~FileDialogResponder() = default;
    virtual QString openFileName(QWidget *parent, const QString &caption,
                                 const QString &filter) = 0;
    virtual QString saveFileName(QWidget *parent, const QString &caption,
                                 const QString &suggestedName, const QString &filter) = 0;
    // Several at once; by default the one openFileName names.
    virtual QStringList openFileNames(QWidget *parent, const QString &caption,
                                      const QString &filter)
    {
        const QString path = openFileName(parent, caption, filter);
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
};

namespace FileDialogs {

// An existing file to read; empty when the user cancelled.
QString openFileName(QWidget *parent, const QString &caption, const QString &filter);
// Existing files to read, several at once; empty when the user cancelled.
QStringList openFileNames(QWidget *parent, const QString &caption, const QString &filter);
// Where to write; the dialog asks before a file is replaced. Empty when the
// user cancelled.
QString saveFileName(QWidget *parent, const QString &caption, const QString &suggestedName,
                     const QString &filter);

// Replaces the real dialogs; nullptr brings them back.
void setResponder(FileDialogResponder *responder);

} // namespace FileDialogs
