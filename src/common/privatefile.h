#pragma once
// The one way this program keeps files of its own that name registers,
// operators or cashiers' passwords: folders for their owner only, files
// 0600, never opened through a link, and written whole or not at all.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace privatefile {

// Makes dir, and what is missing above it, for its owner only (0700). own:
// the folder is the program's, so a wider mode left on it is narrowed. False
// with the reason in *error when it cannot be made or is no folder.
bool MakeFolder(const QString &dir, bool own = true, QString *error = nullptr);

// Flushes the folder's list of names to disk: a file or folder made, renamed
// or removed in it outlasts a power cut only once its folder is synced.
// False with errno set when the folder cannot be opened or synced.
bool SyncFolder(const QString &dir);
// The same for the folder that holds path (a file, or a folder with or
// without a trailing separator).
bool SyncParent(const QString &path);

// Removes the folder dir and what it holds, never through a link, and syncs
// the folder that held it, so that what was removed stays removed. True when
// nothing is left at dir.
bool RemoveFolder(const QString &dir);

// dir is a folder (not a link) of this user's that nobody else may write
// to; false with the reason in *error otherwise.
bool IsOwnFolder(const QString &dir, QString *error = nullptr);

// The rule for a folder taken from the environment or the home (TMPDIR,
// XDG_*_HOME, HOME, the folder beside the program): it and every folder above
// it up to "/" belong to the running user or root, and nobody else may write
// to them. A folder others may write to is accepted above it only when it is
// sticky (as /tmp is) and the entry directly below it belongs to the running
// user or root: nobody else can rename or replace that entry. A link on the
// way counts when it lies in such a folder and belongs to the user or root;
// what it leads to is checked the same way. False with the reason in *error.
bool TrustedFolder(const QString &dir, QString *error = nullptr);

// A file the program runs or trusts (a tool it starts as root): a regular
// file of the running user's or root's that nobody else may write to, in a
// folder that passes TrustedFolder; a link to it counts as TrustedFolder
// counts a link. False with the reason in *error.
bool TrustedFile(const QString &path, QString *error = nullptr);

// A folder opened once and held: what was checked is what is used, whatever
// is renamed or swapped at its path afterwards. Its files are opened relative
// to the handle (openat), never through a link.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir &&other) noexcept;
  Dir &operator=(Dir &&other) noexcept;
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;

  // Opens path after the TrustedFolder rule, step by step from "/" so no step
  // can be swapped between its check and its use. create: folders missing at
  // the end of the path are made for their owner only (0700). Invalid with the
  // reason in *error when it cannot be opened or fails the rule. stickyLast:
  // the folder itself may be a sticky one others write to (the temporary
  // folder, where only what is made below it is used).
  static Dir OpenTrusted(const QString &path, bool create = false, QString *error = nullptr,
                         bool stickyLast = false);
  // Holds an already open folder descriptor (taken over) under path.
  static Dir Adopt(int fd, const QString &path);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // With a trailing separator; for messages and for what must go by name.
  QString path() const { return path_; }
  // A name that reaches the entry through the held folder, whatever happens
  // at path() meanwhile: "/proc/self/fd/N/<name>".
  QString ProcPath(const QString &name = QString()) const;

  // A folder of the program's own directly inside: made (0700, this folder
  // synced) when missing and create is set, never through a link, and only
  // one of the running user's; a wider mode is narrowed. Invalid with the
  // reason in *error.
  Dir Sub(const QString &name, bool create = true, QString *error = nullptr) const;
  // Makes a new folder (0700) directly inside, exclusively: false with errno
  // set when the name is taken or it cannot be made.
  bool MakeExclusive(const QString &name) const;

  // openat(fd(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode); -1 with errno.
  int OpenFile(const QString &name, int flags, mode_t mode = 0600) const;
  // Only a regular file, and a pipe or device there never blocks the open.
  // -1 with *err the system's reason, or 0 for something other than a file.
  int OpenRegular(const QString &name, int *err = nullptr) const;
  // At most maxBytes of a regular file inside; as privatefile::ReadRegular.
  bool Read(const QString &name, qsizetype maxBytes, QByteArray *out, QString *error = nullptr,
            bool *missing = nullptr) const;
  // As privatefile::Replace, inside this folder.
  int Replace(const QString &name, const QByteArray &bytes, const QString &backup = QString()) const;
  // What lies there, without following a link: 0 nothing, else lstat's mode.
  mode_t Mode(const QString &name) const;
  bool Exists(const QString &name) const { return Mode(name) != 0; }
  // Removes a file or link (not what it leads to); true when gone.
  bool Remove(const QString &name) const;
  // Removes a folder inside and all it holds, never following a link, and
  // syncs this folder; true when gone.
  bool RemoveTree(const QString &name) const;
  // Flushes this folder's names to disk: a file or folder made, renamed or
  // removed in it outlasts a power cut only then. False with errno set.
  bool Sync() const;
  // Empties this folder, never following a link.
  void Clear() const;
  // Names inside, without "." and "..".
  QStringList Entries() const;

 private:
  int fd_ = -1;
  QString path_;
};

// Writes all of the bytes, going on after a signal; false with the system's
// reason in *err (ENOSPC for a write that took nothing).
bool WriteAll(int fd, const char *data, qsizetype size, int *err = nullptr);
inline bool WriteAll(int fd, const QByteArray &bytes, int *err = nullptr) {
  return WriteAll(fd, bytes.constData(), bytes.size(), err);
}

// Opens path to append to it (and to read it): made 0600 when missing, a wider mode narrowed;
// never through a link, and only a regular file. -1 when it cannot be.
int OpenAppend(const QString &path);

// Puts bytes in place of path: written to a new file beside it (made
// exclusively, never through a link), flushed to disk and renamed over it,
// so a crash or a full disk at any moment leaves the old file or the new
// one, whole. backup non-empty: the file replaced stays under that name
// (taken only once the new one is written). mode: 0600, unless the file is
// meant for another user's program. Returns 0 once the new file and its name
// are on disk; else the system's reason (errno): path then holds the old
// file, or the new one when only the folder's sync failed.
int Replace(const QString &path, const QByteArray &bytes, const QString &backup = QString(), int mode = 0600);

// Opens path for reading: only a regular file, and a pipe or device put in
// its place never blocks the open. follow false: never through a link.
// Returns the descriptor (the caller closes it), or -1 with *err set to the
// system's reason, or to 0 when something other than a regular file is there.
int OpenRegular(const QString &path, bool follow = true, int *err = nullptr);

// Reads at most maxBytes from the beginning of path: only a regular file, and
// a pipe or device put in its place never blocks. follow false: never through
// a link. Returns false with the reason in *error (in Russian, naming the
// file); a missing file sets *missing when given.
bool ReadRegular(const QString &path, qsizetype maxBytes, QByteArray *out, QString *error = nullptr,
                 bool follow = true, bool *missing = nullptr);

// A register's serial number as one folder name that leads nowhere else and
// tells every number apart: letters, digits, "-" and "_" stay; every other
// character (a space, a slash, a dot, "%") becomes "%XX" for each of its
// UTF-8 bytes. Empty for an empty name.
QString FolderName(const QString &name);

}  // namespace privatefile
