// tavelin-pack: builds and inspects firmware packages the way the updater
// reads them. Exit 0 on success; on failure one line on stderr and non-zero.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "common/msgbox.h"
#include "package/cipher.h"
#include "package/prepare.h"
#include "package/signature.h"
#include "package/unpack.h"
#include "rules/fwrules.h"

#ifdef TAVELIN_PACK_HAVE_PLAN
#include "plan.h"
#endif

namespace {

// Exit code for a command that ran but failed, such as a bad package, signature or file; 0 is
// success.
constexpr int kFailed = 1;
// Exit code for a command line that could not be parsed, such as an unknown command, a missing
// operand or a stray option.
constexpr int kBadArguments = 2;

const char kToolUsage[] =
    "Usage: tavelin-pack COMMAND ARGS...\n"
    "Builds and inspects the firmware packages of Tavelin.\n\n"
    "Commands:\n"
    "  encrypt PLAIN OUT            encipher one file with the package password\n"
    "  decrypt IN PLAIN             decipher one package member as the updater does\n"
    "  build FOLDER OUT.zip [--sign SECRETKEY]\n"
    "                               encipher every file at the top of FOLDER into a package\n"
    "                               (and sign it with minisign)\n"
    "  verify PACKAGE [--sig FILE] [--key FILE]...\n"
    "                               check a package's minisign signature against trusted keys\n"
    "  extract PACKAGE.zip FOLDER   unpack and decipher a package as the updater does,\n"
    "                               then check its rules.json and images\n"
    "  plan RULES.json ...          show which rules apply to a register identity\n\n"
    "tavelin-pack COMMAND --help shows the command's own help.\n";

// One row of the generic command table: Run matches name against the first argument, prints
// operands in usage and error lines, and prints help for COMMAND --help.
struct Command {
  const char *name;
  const char *operands;
  const char *help;
};

const Command kCommands[] = {
    {"encrypt", "PLAIN OUT",
     "Enciphers PLAIN into OUT with the package password and a random nonce.\n"},
    {"decrypt", "IN PLAIN",
     "Deciphers the package member IN into PLAIN exactly as the updater does.\n"},
    {"build", "FOLDER OUT.zip [--sign SECRETKEY]",
     "Enciphers every regular file at the top of FOLDER and stores them, deflated, in a\n"
     "new package OUT.zip. The package is written to a temporary file and renamed, so a\n"
     "failure never leaves half a package.\n"
     "With --sign, the package is then signed by the minisign tool with the secret key\n"
     "SECRETKEY (minisign asks for its password), which writes OUT.zip.minisig beside it.\n"
     "A signed package must be named arhive.zip (the updater refuses a signature made for\n"
     "another file name). Its trusted comment is \"date:<the build's UTC time> file:arhive.zip\":\n"
     "the updater refuses a package older than one it has already taken signed by the same key.\n"
     "Without minisign: minisign -S -s SECRETKEY -m OUT.zip does the same.\n"},
    {"extract", "PACKAGE.zip FOLDER",
     "Unpacks PACKAGE.zip into FOLDER/encrypt/, deciphers its .bin, .exe and .json members\n"
     "into FOLDER as the updater does at start, then loads FOLDER/rules.json and checks\n"
     "that every image it names is present. FOLDER is made (for its owner only), or must\n"
     "be an empty folder of your own; nothing is written through a link.\n"},
};

// One line: the message as the updater would show it, line breaks flattened.
QString OneLine(QString text) {
  // Replacing CRLF first turns each Windows line break into one space rather than two; the later
  // single-character passes catch lone LF or CR.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

// The rules loader reports unreadable values in message boxes; the tool has
// no windows, so they become warning lines, shown once the command succeeds
// (a failure is reported by its one line).
class WarningLines : public msgbox::Answerer {
 public:
  // The answerer is registered for exactly this object's lifetime, so message boxes raised while
  // it lives go to lines_ and the registration is cleared when it goes out of scope.
  WarningLines() { msgbox::SetAnswerer(this); }
  ~WarningLines() override { msgbox::SetAnswerer(nullptr); }
  // A copy would clear the registration in its destructor while the original still expects to
  // receive boxes, so copying is forbidden.
  WarningLines(const WarningLines &) = delete;
  WarningLines &operator=(const WarningLines &) = delete;
  // Every box is recorded as one flattened line and answered with false.
  bool answer(const msgbox::Box &box) override {
    lines_ << OneLine(box.text);
    return false;
  }
  const QStringList &lines() const { return lines_; }

 private:
  QStringList lines_;
};

// Checked before the cipher runs, which would create the target first.
void RequireReadable(const QString &path) {
  QFile f(path);
  // The folder case is tested first so it gets its own message instead of whatever the open error
  // would say.
  if (QFileInfo(path).isDir())
    throw Exception(QStringLiteral("Cannot open file \"%1\". It is a folder.").arg(path));
  if (!f.open(QIODevice::ReadOnly))
    throw Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
}

// The stream parameter gives the same shape as Build and Extract; encrypt prints nothing on
// success.
void Encrypt(const QString &plain, const QString &out, QTextStream &) {
  RequireReadable(plain);
  // A fresh codec with the fixed package password; the enciphered file is written to out.
  TCodec codec;
  codec.setPassword(kPackagePassword);
  codec.EncryptFile(out, plain);
}

void Decrypt(const QString &in, const QString &plain, QTextStream &) {
  RequireReadable(in);
  TCodec codec;
  codec.setPassword(kPackagePassword);
  codec.DecryptFile(plain, in);
}

// Deleter for the archive handle: zip_discard frees it without writing, so an exception thrown
// while members are added leaves nothing written into the temporary file.
struct ZipDiscard {
  void operator()(zip_t *z) const { zip_discard(z); }
};

// Turns the libzip error code filled in by zip_open into readable text.
QString ZipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  const QString text = QString::fromLocal8Bit(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return text;
}

void Build(const QString &folderPath, const QString &outPath, QTextStream &out) {
  const QDir folder(folderPath);
  if (!QFileInfo(folderPath).isDir())
    throw Exception(QStringLiteral("Cannot read folder \"%1\". It does not exist.").arg(folderPath));
  // This is empty when OUT does not exist yet; when OUT already exists inside FOLDER, the old
  // package is skipped so a rebuild does not pack it into the new one.
  const QString outCanonical = QFileInfo(outPath).canonicalFilePath();
  QStringList names;
  // Hidden files are included, symbolic links are not, and sorting by name keeps the member order
  // the same from build to build.
  for (const QFileInfo &fi : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
    if (!fi.isFile()) continue;  // regular files only: a pipe or device would block or never end
    if (!outCanonical.isEmpty() && fi.canonicalFilePath() == outCanonical) continue;
    names << fi.fileName();
  }
  if (names.isEmpty())
    throw Exception(QStringLiteral("Folder \"%1\" holds no files to pack.").arg(folderPath));

  // The enciphered copies are staged here under the same names as the plain files, so member names
  // match the folder; the folder is deleted when Build returns.
  QTemporaryDir stage;
  if (!stage.isValid())
    throw Exception(QStringLiteral("Cannot create a temporary folder. %1").arg(stage.errorString()));
  TCodec codec;
  for (const QString &name : names) {
    codec.setPassword(kPackagePassword);
    codec.EncryptFile(stage.filePath(name), folder.filePath(name));
  }

  // Beside the target, so the final rename stays on one file system.
  QTemporaryFile temp(QFileInfo(outPath).absoluteFilePath() + QStringLiteral(".XXXXXX"));
  // Opening creates the file; it is closed again so libzip can reopen it by name, while temp still
  // owns it and deletes it if a later step throws.
  if (!temp.open())
    throw Exception(QStringLiteral("Cannot create file \"%1\". %2").arg(outPath, temp.errorString()));
  temp.close();
  const QByteArray tempName = QFile::encodeName(temp.fileName());

  int code = 0;
  // ZIP_TRUNCATE makes libzip treat the empty file that now exists as a new archive.
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(tempName.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) throw Exception(QStringLiteral("Cannot create file \"%1\". %2").arg(outPath, ZipError(code)));
  for (const QString &name : names) {
    const QByteArray source = QFile::encodeName(stage.filePath(name));
    // libzip reads file sources only when the archive is closed, so the staged copies in stage
    // must still exist at zip_close below.
    zip_source_t *src = zip_source_file(za.get(), source.constData(), 0, -1);
    zip_int64_t index = -1;
    if (src) {
      index = zip_file_add(za.get(), name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
      // A failed add leaves the source with the caller, so it is freed here; a successful add
      // hands it to the archive.
      if (index < 0) zip_source_free(src);
    }
    if (index >= 0) {
      // The member carries the time of the plain file, not of its staged copy.
      const QDateTime modified = QFileInfo(folder.filePath(name)).lastModified();
      zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(index),
                         static_cast<time_t>(modified.toSecsSinceEpoch()), 0);
    }
    // Each member is deflated at level 9; a failed add or compression setting aborts the whole
    // build, and the discarder frees the archive.
    if (index < 0 || zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0)
      throw Exception(QStringLiteral("Cannot add \"%1\" to \"%2\". %3")
                          .arg(name, outPath, QString::fromLocal8Bit(zip_strerror(za.get()))));
  }
  // All members are compressed and written here; on failure za still holds the handle, so the
  // discarder frees it.
  if (zip_close(za.get()) != 0)
    throw Exception(QStringLiteral("Cannot write file \"%1\". %2")
                        .arg(outPath, QString::fromLocal8Bit(zip_strerror(za.get()))));
  // A successful zip_close has already freed the handle, so it must not be discarded again.
  za.release();  // closed

  // The temporary file is private to its owner; the package is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(tempName.constData(), 0666 & ~mask);
  // On one file system the rename replaces any existing OUT in a single step, so readers see
  // either the old package or the complete new one.
  if (std::rename(tempName.constData(), QFile::encodeName(outPath).constData()) != 0)
    throw Exception(QStringLiteral("Cannot write file \"%1\". %2")
                        .arg(outPath, QString::fromLocal8Bit(std::strerror(errno))));
  // After the rename the temporary name no longer exists, so nothing is left for temp to delete.
  temp.setAutoRemove(false);

  // The sizes printed are those of the plain files, not of the enciphered members.
  for (const QString &name : names)
    out << "packed " << name << " (" << QFileInfo(folder.filePath(name)).size() << " bytes)\n";
  out << "wrote " << outPath << " with " << names.size() << " members\n";
}

// The target folder is made here, or is an empty one of this user's (not a
// link): nothing is written over what is there, nor through a link someone
// planted in a folder they share.
void PrepareTarget(const QString &folderPath) {
  const QByteArray path = QFile::encodeName(folderPath);
  // Mode 0700 keeps a newly made folder private to its owner; success means there is nothing more
  // to check.
  if (::mkdir(path.constData(), 0700) == 0) return;
  if (errno != EEXIST)
    throw Exception(QStringLiteral("Cannot create folder \"%1\". %2")
                        .arg(folderPath, QString::fromLocal8Bit(std::strerror(errno))));
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of passing
  // as its target.
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception(QStringLiteral("\"%1\" exists and is not a folder (a link or a file): give a new or empty "
                                   "folder of your own.").arg(folderPath));
  if (st.st_uid != ::geteuid())
    throw Exception(QStringLiteral("the folder \"%1\" belongs to another user (uid %2): give a new or empty folder "
                                   "of your own.").arg(folderPath).arg(st.st_uid));
  // Hidden and system entries count, so a folder holding only dotfiles is refused as well.
  if (!QDir(folderPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
    throw Exception(QStringLiteral("the folder \"%1\" is not empty: give a new or empty folder.").arg(folderPath));
}

void Extract(const QString &packagePath, const QString &folderPath, QTextStream &out, QTextStream &err) {
  PrepareTarget(folderPath);
  const QDir folder(folderPath);
  // The raw members go to FOLDER/encrypt, and the deciphered files are written beside it in
  // FOLDER.
  UnpackPackage(packagePath, folder.filePath(QStringLiteral("encrypt")));
  const QStringList names = DecipherPackage(folderPath);
  for (const QString &name : names)
    out << "deciphered " << name << " (" << QFileInfo(folder.filePath(name)).size() << " bytes)\n";

  const QString rulesPath = folder.filePath(QStringLiteral("rules.json"));
  if (!QFileInfo::exists(rulesPath))
    throw Exception(QStringLiteral("File: %1 not found.").arg(rulesPath));
  TFWRules rules;
  // Registered only now, so message boxes raised by LoadFWRules are collected; when a later step
  // throws, the collected warnings are dropped with it.
  WarningLines warnings;
  const bool loaded = LoadFWRules(rulesPath, rules);
  if (!loaded)
    throw Exception(FWRulesError.isEmpty() ? QStringLiteral("File \"%1\" is rejected.").arg(rulesPath)
                                           : FWRulesError);
  // Rule file names are joined to this string by plain concatenation, so it ends with a slash.
  const QString base = folder.absolutePath() + QLatin1Char('/');
  if (!FWFilesExist(base, rules)) {
    // Names the first rule whose image is not a regular file; when FWFilesExist fails but each
    // file is present, the fixed message below is thrown instead.
    for (int i = 0; i < rules.size(); ++i) {
      if (!QFileInfo(base + rules.at(i).filename).isFile())
        throw Exception(QStringLiteral("Image \"%1\" named by rule %2 of \"%3\" is missing.")
                            .arg(base + rules.at(i).filename)
                            .arg(i)
                            .arg(rulesPath));
    }
    throw Exception(QStringLiteral("Недостаточно файлов для работы."));
  }
  // Warnings go to stderr only after every check has passed.
  for (const QString &line : warnings.lines()) err << "tavelin-pack extract: warning: " << line << Qt::endl;
  out << "rules.json: " << rules.size() << " rules, every image present\n";
}

bool WantsHelp(const QStringList &args) {
  return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

// Signing is minisign's job: the secret key and its password never pass
// through this tool. The trusted comment carries the package's date (the
// moment it was built), which the updater compares with the newest package it
// has taken from the same address: an older one replayed is refused.
void Sign(const QString &package, const QString &secretKey, QTextStream &out) {
  // Looked up on PATH; if it is missing, the package stays built and the error text gives the
  // manual command.
  const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
  if (minisign.isEmpty())
    throw Exception(QStringLiteral("minisign was not found; the package \"%1\" is built but not signed "
                                   "(install minisign, or sign with: minisign -S -s %2 -m %1)")
                        .arg(package, secretKey));
  // Flushed so the tool's earlier lines come before anything minisign writes to the same terminal.
  out.flush();
  QProcess p;
  // Forwarding both output and input lets minisign prompt for the key password and read it
  // straight from the user.
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.setInputChannelMode(QProcess::ForwardedInputChannel);
  // The time is UTC in ISO format, and the file name is the package's bare name, which Run has
  // already required to be arhive.zip.
  const QString comment = QStringLiteral("date:%1 file:%2")
                              .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate), QFileInfo(package).fileName());
  p.start(minisign, {QStringLiteral("-S"), QStringLiteral("-s"), secretKey, QStringLiteral("-m"), package,
                     QStringLiteral("-t"), comment});
  // There is no timeout, because minisign waits for the password to be typed; a crash or a
  // non-zero exit counts as failure.
  if (!p.waitForStarted(-1) || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit ||
      p.exitCode() != 0)
    throw Exception(QStringLiteral("minisign could not sign \"%1\"; the package is built but not signed").arg(package));
  out << "signed " << package << " into " << package << ".minisig\n";
}

const char kVerifyUsage[] =
    "Usage: tavelin-pack verify PACKAGE [--sig FILE] [--key FILE]...\n"
    "Checks PACKAGE against its minisign signature (PACKAGE.minisig unless --sig names\n"
    "another file) with the given public keys, or, with no --key, with the keys the\n"
    "updater trusts (every *.pub in its trusted-keys folders). Prints the key id and\n"
    "the trusted comment. Exit 0: valid; 1: not valid; 2: wrong arguments.\n";

int VerifyCommand(const QStringList &args, QTextStream &out, QTextStream &err) {
  if (WantsHelp(args)) {
    out << kVerifyUsage;
    return 0;
  }
  QString package, sigPath;
  QStringList keyFiles;
  // --key may repeat and gathers files, a repeated --sig keeps the last one, the first plain word
  // is the package, and any other word or unknown option is refused.
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args.at(i);
    if (a == QStringLiteral("--sig") || a == QStringLiteral("--key")) {
      if (i + 1 >= args.size()) {
        err << "tavelin-pack verify: " << a << " needs a file (tavelin-pack verify --help)" << Qt::endl;
        return kBadArguments;
      }
      if (a == QStringLiteral("--sig"))
        sigPath = args.at(++i);
      else
        keyFiles << args.at(++i);
    } else if (package.isEmpty() && !a.startsWith(QStringLiteral("--"))) {
      package = a;
    } else {
      err << "tavelin-pack verify: unexpected \"" << a << "\" (tavelin-pack verify --help)" << Qt::endl;
      return kBadArguments;
    }
  }
  if (package.isEmpty()) {
    err << kVerifyUsage;
    return kBadArguments;
  }
  // By default the signature is PACKAGE.minisig, the file Sign writes.
  if (sigPath.isEmpty()) sigPath = package + QStringLiteral(".minisig");

  const signature::KeyRing ring =
      keyFiles.isEmpty() ? signature::LoadTrustedKeys() : signature::LoadKeys(keyFiles);
  for (const QString &e : ring.errors) err << "tavelin-pack verify: key file skipped: " << e << Qt::endl;
  if (ring.keys.isEmpty()) {
    err << "tavelin-pack verify: no usable public key";
    if (keyFiles.isEmpty()) err << " in " << signature::TrustedKeyDirs().join(QStringLiteral(", "));
    err << Qt::endl;
    return kFailed;
  }
  if (!QFileInfo(package).isFile()) {
    err << "tavelin-pack verify: cannot read \"" << package << "\"" << Qt::endl;
    return kFailed;
  }
  QByteArray text;
  QFile f(sigPath);
  // At most one byte beyond the limit is read, so an oversized file reaches VerifyFile longer than
  // the limit instead of cut to fit; an unreadable file leaves text empty for VerifyFile to judge.
  if (f.open(QIODevice::ReadOnly)) text = f.read(signature::kMaxSignatureBytes + 1);
  const signature::Verdict v = signature::VerifyFile(package, text, ring.keys);
  if (!v.ok) {
    err << "tavelin-pack verify: " << package << ": " << v.reason << Qt::endl;
    return kFailed;
  }
  out << "valid signature by key " << v.keyId << '\n' << "trusted comment: " << v.trustedComment << '\n';
  return 0;
}


int Run(const QStringList &args, QTextStream &out, QTextStream &err) {
  // args[0] is the program, so "tavelin-pack --help" has exactly two entries; the tool's usage
  // goes to stdout with exit 0.
  if (args.size() < 2 || (args.size() == 2 && WantsHelp(args.mid(1)))) {
    if (args.size() < 2) {
      err << "tavelin-pack: no command given (tavelin-pack --help lists them)" << Qt::endl;
      return kBadArguments;
    }
    out << kToolUsage;
    return 0;
  }
  const QString command = args.at(1);
  const QStringList operands = args.mid(2);

  // plan and verify parse their own operands and return their own exit codes, so they are
  // dispatched before the shared table.
  if (command == QStringLiteral("plan")) {
#ifdef TAVELIN_PACK_HAVE_PLAN
    return PlanCommand(operands, out, err);
#else
    err << "tavelin-pack: the plan command is not part of this build" << Qt::endl;
    return kBadArguments;
#endif
  }

  if (command == QStringLiteral("verify")) return VerifyCommand(operands, out, err);
  QStringList plain = operands;
  QString secretKey;
  if (command == QStringLiteral("build")) {
    // Only build strips --sign and its key, and only the first one; for other commands --sign
    // stays among the operands and fails the count check.
    const qsizetype at = plain.indexOf(QStringLiteral("--sign"));
    if (at >= 0) {
      if (at + 1 >= plain.size()) {
        err << "tavelin-pack build: --sign needs the secret key file" << Qt::endl;
        return kBadArguments;
      }
      secretKey = plain.at(at + 1);
      plain.remove(at, 2);
    }
  }

  for (const Command &c : kCommands) {
    if (command != QLatin1String(c.name)) continue;
    // Help is looked for in the full operand list, so --help anywhere after the command wins over
    // any other argument.
    if (WantsHelp(operands)) {
      out << "Usage: tavelin-pack " << c.name << ' ' << c.operands << '\n' << c.help;
      return 0;
    }
    // Every command in the table takes exactly two operands once --sign is removed.
    if (plain.size() != 2) {
      err << "tavelin-pack " << c.name << ": expected " << c.operands << " (tavelin-pack " << c.name
          << " --help)" << Qt::endl;
      return kBadArguments;
    }
    try {
      const QString &a = plain.at(0), &b = plain.at(1);
      if (command == QStringLiteral("encrypt")) Encrypt(a, b, out);
      else if (command == QStringLiteral("decrypt")) Decrypt(a, b, out);
      else if (command == QStringLiteral("build")) {
        // The updater takes a signature only for the name it downloads.
        if (!secretKey.isEmpty() && QFileInfo(b).fileName() != QLatin1String("arhive.zip"))
          throw Exception(QStringLiteral("a signed package must be named arhive.zip, not \"%1\": the updater "
                                         "refuses a signature made for another file name")
                              .arg(QFileInfo(b).fileName()));
        Build(a, b, out);
        // Signing runs only after the package has been written; if minisign fails, the built
        // package stays in place and the exit code is 1.
        if (!secretKey.isEmpty()) Sign(b, secretKey, out);
      } else Extract(a, b, out, err);
    } catch (const std::exception &e) {
      // stdout is flushed first, so any progress lines already printed come before the error line.
      out.flush();
      err << "tavelin-pack " << c.name << ": " << OneLine(ExceptionMessage(e)) << Qt::endl;
      return kFailed;
    }
    return 0;
  }
  err << "tavelin-pack: unknown command \"" << command << "\" (tavelin-pack --help lists them)" << Qt::endl;
  return kBadArguments;
}

}  // namespace

int main(int argc, char **argv) {
  // The application object must exist before QCoreApplication::arguments can be used and before
  // Sign runs minisign through QProcess.
  QCoreApplication app(argc, argv);
  QTextStream out(stdout);
  QTextStream err(stderr);
  const int rc = Run(QCoreApplication::arguments(), out, err);
  // Both streams are flushed before main returns, so buffered lines are written before the process
  // exits.
  out.flush();
  err.flush();
  return rc;
}
