#pragma once

#include <QString>

// Facts about the program that more than one window shows. The public
// addresses are reserved example ones until the project has its own: a
// distributor sets the real ones here.
namespace ProgramInfo {

inline QString title() { return QStringLiteral("Quillora"); }
inline QString author() { return QStringLiteral("the Quillora developers"); }
inline QString homePage() { return QStringLiteral("https://quillora.example.org/"); }
inline QString sourcePage() { return QStringLiteral("https://source.quillora.example.org/"); }
inline QString contactAddress() { return QStringLiteral("developers@quillora.example.org"); }

} // namespace ProgramInfo
