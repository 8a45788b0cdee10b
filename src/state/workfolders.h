#pragma once
// The working folder of a program killed outright (SIGKILL, a crash, a power
// cut) is never removed by that program: the unpacked package and the images
// stay in the temporary folder. Each program marks its folder as in use with
// a lock it holds while it runs, in the state folder's "work/"; the next
// program to start removes the folders whose lock nobody holds any more.
#include <QString>

namespace workfolders {

// Marks folder (made by this process, with or without a trailing separator)
// as in use for as long as this process runs or until Release. Does nothing
// when the state folder cannot be written: the folder is then only removed
// by its own program.
void Claim(const QString &folder);
// The folder is gone (or going): its mark goes too.
void Release(const QString &folder);
// Removes the working folders of programs that ended without removing them;
// returns how many. A mark that names anything but a folder Removable allows
// with the mark's own name only loses the mark.
int RemoveAbandoned();
// folder may be removed as one a program of ours left behind: it lies
// directly under the temporary folder in force now, carries the working
// folder's name (eight letters and digits), is a folder and not a link, and
// belongs to the running user.
bool MayRemoveAsLeftBehind(const QString &folder);

// The rule for what a clean-up may remove: a folder (not a link) directly in
// the current temporary folder, with a working folder's name, of the running
// user's. Its name there, or empty when folder is none such.
QString Removable(const QString &folder);
// A working folder's name: eight letters or digits.
bool WorkFolderName(const QString &name);

}  // namespace workfolders
