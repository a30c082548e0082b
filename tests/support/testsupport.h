#pragma once

#include "smtp/smtpconversation.h"
#include "store/settingsfile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestSupport {

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// The lines of a QPlainTextEdit-style log, without the empty line after the
// last break.
QStringList logLines(const QString &plainText);

// Every wait of a delivery cut to the same few milliseconds, so that a
// fault shows in moments, not minutes.
SmtpTimeouts shortTimeouts(int ms);

// The settings a file of these lines supplies: the first three, in order.
Settings settingsFrom(const QStringList &lines);

} // namespace TestSupport

// How QCOMPARE shows settings that differ.
char *toString(const Settings &settings);
