#pragma once
// The executable's folder, where "url.txt", the driver component and the
// tables snapshots live. Tests point it elsewhere.
#include <QString>
#include <QStringList>

#include "common/privatefile.h"

namespace apppaths {

// With a trailing separator.
QString AppDir();
// Empty restores the executable's own folder.
void SetAppDirForTests(const QString &dir);

// One of the program's own files (the driver component): beside the
// executable, else in the program's library folder ../lib/tavelin, found from
// the executable so any install prefix works. When neither holds it, the path
// beside the executable, for the error that follows.
QString ProgramFile(const QString &name);

// True when the executable sits in an installed layout (bin/ beside
// lib/tavelin/): its folder then belongs to the package manager, even where
// the operator (root) could write to it.
bool Installed();

// A folder the environment or the home names, after the rule of
// privatefile::TrustedFolder. One that fails is not used: the program says so
// once (in the log and on standard error) and false is returned.
bool UsableFolder(const QString &dir);

// The executable's folder passes the rule: what lies beside it (url.txt,
// keys, snapshots) may be used.
bool AppDirTrusted();

// The temporary folder: TMPDIR when it passes the rule, else /tmp. Held
// open; invalid when TMPDIR names no folder (nothing is kept elsewhere
// then), or when even /tmp cannot be used.
const privatefile::Dir &TempFolder();

// The running user's home: HOME when it passes the rule, else the one the
// user database gives.
QString HomeDir();

// The folders a configuration file is looked for in after the executable's
// own: the per-user one, then the system ones (XDG_CONFIG_HOME, XDG_CONFIG_DIRS),
// each with "Korvalis/Tavelin/" appended and a trailing separator.
QStringList ConfigDirs();

// name beside the executable, else in the first of ConfigDirs() that holds
// it; empty when none does. An installed program's folder is not the
// operator's to edit, so its settings may live in the configuration folders.
QString FindConfigFile(const QString &name);

// The per-user data folder of the program (XDG_DATA_HOME, else
// ~/.local/share, with the application's own folders): where the tables
// snapshots go when the executable's folder cannot hold them. Empty when
// none passes the rule.
QString DataDir();

// The program's own state folder, $XDG_STATE_HOME/Korvalis/Tavelin/ (the
// state home defaults to ~/.local/state), with a trailing separator: the log
// and whatever else the program keeps between runs live there. Missing
// folders are made for their owner only (0700), and the program's own two
// are narrowed to that when they are wider. Empty when it cannot be made;
// *error then says why.
QString StateDir(QString *error = nullptr);
// The same folder, opened once and held (made again when the environment
// names another); invalid with *error set when it cannot be.
const privatefile::Dir &StateFolder(QString *error = nullptr);

// Where the kernel's device tree is read: /sys, or the folder
// TAVELIN_SYSFS_ROOT names when it passes the folder rule (a simulated bus
// lays out the same tree elsewhere).
QString SysfsRoot();

}  // namespace apppaths
