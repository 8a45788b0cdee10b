#pragma once
// The authenticity check of a package from outside the program, between its
// arrival (download, or a file given) and its unpacking. One policy for the
// window and the command line:
// - trusted keys installed: a valid signature by one of them is required,
//   made for the name arhive.zip when it names one, dated at most a day
//   ahead of the clock; a package from a URL (or named by url.txt) must not be
//   older than the newest already accepted signed by the same key (a replayed
//   old package is a rollback; root's memory is the machine's, a user's their own);
// - no keys: an unsigned package is taken over https or from a file the
//   operator gave (never from a file url.txt names), and
//   refused over plain http unless the machine's administrator allows it
//   ("allow-unsigned-http" in tavelin.conf of the program's own or the
//   system configuration folder);
// - key files that are all broken, or a build that requires signatures:
//   refused.
#include <QDateTime>
#include <QString>

#include "package/inetutils.h"

namespace packagecheck {

struct TSource {
  QString name;         // the URL or the file, for the messages and the memory of dates
  QString signatureAt;  // the signature's URL (remote) or file
  bool remote = false;
  // Named by a url.txt: never a file the operator gave, so checked as a
  // download is (signed, or refused).
  bool configured = false;
};

struct TVerdict {
  bool ok = false;
  QString reason;  // why it was refused, in Russian: "нет подписи", ...
  QString log;     // the line the log got on success
  QDateTime date;  // the package's date from the signature, when it names one
};

// Checks the file at path (a copy of the program's own, in its private
// working folder: what is checked is what is unpacked). A remote signature
// is fetched into path + ".minisig". Never raises; the verdict is logged.
TVerdict Check(const QString &path, const TSource &source, const DownloadProgress &progress = {});

// Root's memory of dates lies in a folder fixed at build time; tests running
// in one process point it at their own (empty: the built-in one again).
void SetRootDatesFolderForTests(const QString &folder);

// The copy at path whose bytes an accepted Check read, held open until it is
// unpacked: the unpack reads that descriptor, never the path again. -1 when
// none is held (the descriptor stays held; ForgetCheckedCopy closes it).
int CheckedCopy(const QString &path);
void ForgetCheckedCopy(const QString &path);

// Why a package from source would be refused whatever it holds (no trusted
// key, and signatures required or plain http not allowed): then it is not
// worth asking for. Empty when a package from there may pass.
QString CertainRefusal(const TSource &source);

// "Пакет обновлений не прошёл проверку подлинности: <reason>."
QString RefusalText(const QString &reason);

// The date a signature's trusted comment names: "date:<ISO 8601>" as
// tavelin-pack writes it, else minisign's own "timestamp:<seconds>". Invalid
// when it names none.
QDateTime CommentDate(const QString &trustedComment);

// A setting of the machine's tavelin.conf ("key = value" lines; # and ;
// begin comments), from the program's own folders and the system one only,
// the first file naming it winning; empty when none does.
QString MachineSetting(const char *key);

// True when the machine's configuration lets an unsigned package over plain
// http through (read from the program's own folders and the system one only).
bool UnsignedHttpAllowed();


}  // namespace packagecheck

// The window's check of a downloaded package: with the refusal shown as an
// error box ("... Будет использован встроенный пакет.") and the downloaded
// files removed. True: the package may be unpacked.
bool VerifyDownloadedPackage(const QString &URL, const QString &ZipPath, const DownloadProgress &progress = {});
