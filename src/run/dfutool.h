#pragma once
// Which DFU tool runs on this machine. The package carries one
// ("dfu-util-static.exe"), which for a real package is a Windows program:
// it runs only when it is an executable of this machine. Otherwise the
// system's dfu-util does the work: the one "dfu-util" in tavelin.conf names,
// when it is a file only root or the running user may change, else
// /usr/bin/dfu-util; never one found through PATH, which a user sets.
#include <QString>

namespace dfutool {

inline constexpr char kSystemTool[] = "/usr/bin/dfu-util";

// An ELF file for the machine and word size this program runs on.
bool NativeExecutable(const QString &path);

// The tool for the package's one at packaged (which exists). A tool named in
// tavelin.conf that is not used has the reason in *refused.
QString Choose(const QString &packaged, QString *refused = nullptr);

}  // namespace dfutool
