/*
 * Keeps an append-only journal of update events, one compact JSON object per line in the state
 * folder, and turns the records back into text people can read. Append stamps each record with the
 * time and zone and hands it to every registered Sink. It then writes the line through the held
 * state-folder descriptor, moving the file to its old name once it reaches kRotateBytes; a record
 * that does not reach disk goes through Lost, which sets the flag Incomplete reports. Read walks
 * the old file and then the current one; CloseInterrupted matches starts to ends per port, and
 * Summary, TableRow and PrintHistory render records for the command line.
 */
#include "state/history.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include "common/apppaths.h"
#include "common/privatefile.h"
#include "common/textsafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTextStream>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace history {

namespace {

// A record is a few hundred bytes; a line longer than this is no record.
constexpr qint64 kMaxLineBytes = 1024 * 1024;

// A function-local static, so the list exists on first use whatever the order of static
// initialisation; it holds borrowed pointers only, which is why a sink must be removed before it
// is destroyed.
QList<Sink *> &Sinks() {
  static QList<Sink *> s;
  return s;
}

QString Text(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

// An empty object gives an empty string, and callers test for that to leave out the "; identity"
// part; a key that is missing shows as an empty version or as 0.
QString Identity(const QJsonObject &id) {
  if (id.isEmpty()) return QString();
  return QStringLiteral("ПО %1, сборка %2, загрузчик %3")
      .arg(id.value(QStringLiteral("firmware")).toString())
      .arg(id.value(QStringLiteral("build")).toInt())
      .arg(id.value(QStringLiteral("bootloader")).toInt());
}

// The stable English words of the file, as people read them.
QString ResultLabel(const QString &result) {
  static const QHash<QString, QString> labels{
      {QStringLiteral("latest"), QStringLiteral("установлена последняя версия")},
      {QStringLiteral("not updated"), QStringLiteral("не обновлено")},
      {QStringLiteral("settings not restored"), QStringLiteral("настройки не восстановлены")},
      {QStringLiteral("error"), QStringLiteral("ошибка")},
      {QStringLiteral("ended"), QStringLiteral("завершён")},
      {QStringLiteral("interrupted"), QStringLiteral("прерван")},
      {QStringLiteral("plan"), QStringLiteral("только план")},
      {QStringLiteral("done"), QStringLiteral("выполнено")},
      {QStringLiteral("failed"), QStringLiteral("не выполнено")},
      {QStringLiteral("not asked"), QStringLiteral("не требовалась")},
      {QStringLiteral("removed"), QStringLiteral("удалено")},
      {QStringLiteral("image damaged"), QStringLiteral("образ повреждён")},
      {QStringLiteral("yes"), QStringLiteral("да")},
      {QStringLiteral("no"), QStringLiteral("нет")},
      {QStringLiteral("dfu"), QStringLiteral("загрузка прошивки заново")},
      {QStringLiteral("finish"), QStringLiteral("завершение настройки")},
      {QStringLiteral("not started"), QStringLiteral("не начиналось")},
      {QStringLiteral("stale"), QStringLiteral("запись старше состояния ККТ")},
      {QStringLiteral("not claimed"), QStringLiteral("устройство ККТ не опознано, ничего не записано")},
      {QStringLiteral("applied"), QStringLiteral("образ применён")},
      {QStringLiteral("boot-loader"), QStringLiteral("ККТ осталась в режиме загрузчика")},
      {QStringLiteral("not seen"), QStringLiteral("ККТ не отвечает и не видна на шине USB")},
  };
  // A word not in the table is shown exactly as stored, so a record with a result word this table
  // lacks still reads.
  return labels.value(result, result);
}

}  // namespace

QString EventLabel(const QString &event) {
  static const QHash<QString, QString> labels{
      {QStringLiteral("run-start"), QStringLiteral("начало")},
      {QStringLiteral("pass"), QStringLiteral("проход")},
      {QStringLiteral("transfer-start"), QStringLiteral("передача")},
      {QStringLiteral("transfer-end"), QStringLiteral("передача окончена")},
      {QStringLiteral("transfer-check"), QStringLiteral("после неудавшейся передачи")},
      {QStringLiteral("setup"), QStringLiteral("настройка")},
      {QStringLiteral("tables"), QStringLiteral("таблицы")},
      {QStringLiteral("recovery"), QStringLiteral("прерванное обновление")},
      {QStringLiteral("run-end"), QStringLiteral("итог")},
      {QStringLiteral("unattended-start"), QStringLiteral("командная строка: начало")},
      {QStringLiteral("unattended-end"), QStringLiteral("командная строка: итог")},
      {QStringLiteral("summary"), QStringLiteral("командная строка: всего")},
  };
  // As with results, an unknown event word falls through unchanged.
  return labels.value(event, event);
}

QString LocalTime(const QString &iso) {
  const QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
  // Text that does not parse as ISO-8601 with milliseconds is returned as it is stored rather than
  // dropped.
  return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : iso;
}

namespace {

Q_LOGGING_CATEGORY(lcHistory, "tavelin.history")

// Why a history file cannot be opened; err 0: something other than a regular file is there.
QString NotReadableReason(const QString &path, int err) {
  struct stat st {};
  // lstat does not follow a link, so a link at the path is reported as a link and not as its
  // target; when lstat itself fails, the reason comes from err alone.
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("это символическая ссылка");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("это не обычный файл");
  }
  // err 0 is what Append sets after finding that an open descriptor is not a regular file, so that
  // case reads as "not a regular file" instead of a misleading strerror(0).
  return err == 0 ? QStringLiteral("это не обычный файл") : QString::fromLocal8Bit(std::strerror(err));
}

bool g_incomplete = false;

// A record that did not reach the file: said once (standard error and the
// log), and every later summary of this program says its history is incomplete.
void Lost(const QString &path, const QString &why) {
  // Remembered per path for the life of the process: the warning appears once per path, while
  // g_incomplete is set on every loss.
  static QSet<QString> said;
  g_incomplete = true;
  if (said.contains(path)) return;
  said.insert(path);
  qCWarning(lcHistory).noquote()
      << QStringLiteral("История обновлений не записывается: %1; записи этой программы в неё не попадут.").arg(why);
}

}  // namespace

bool Incomplete() { return g_incomplete; }

QString StateDir() { return apppaths::StateDir(); }

QString JournalPath() {
  // No state folder: no journal, rather than one wherever the program was started.
  const QString dir = StateDir();
  // StateDir ends in a separator, so plain concatenation gives the file's full path.
  return dir.isEmpty() ? QString() : dir + QStringLiteral("history.jsonl");
}

void AddSink(Sink *sink) {
  // Null and already-registered sinks are ignored, so each sink gets each record once.
  if (sink && !Sinks().contains(sink)) Sinks().append(sink);
}

void RemoveSink(Sink *sink) { Sinks().removeAll(sink); }

QJsonObject Append(QJsonObject record) {
  QJsonObject r;
  // Converting to a fixed offset makes the ISO string carry the zone offset (for example +03:00),
  // so records stay comparable across zone changes.
  r.insert(QStringLiteral("time"), QDateTime::currentDateTime().toOffsetFromUtc(
                                       QDateTime::currentDateTime().offsetFromUtc()).toString(Qt::ISODateWithMs));
  // Copied after the stamp: a "time" key in the given record replaces it.
  for (auto it = record.begin(); it != record.end(); ++it) r.insert(it.key(), it.value());
  // Sinks get the record before any disk work, so they see it even when the file cannot be
  // written.
  for (Sink *s : Sinks()) s->Record(r);

  const QString path = JournalPath();
  // With no state folder nothing is written and nothing is counted as lost; the record still went
  // to the sinks.
  if (path.isEmpty()) return r;
  // Named relative to the held state folder: never one swapped in at its path.
  const privatefile::Dir &state = apppaths::StateFolder();
  const char name[] = "history.jsonl";
  struct stat st {};
  // The size is checked without following a link at the name. The rename replaces any earlier
  // history.jsonl.1, so one old file is kept; the folder is synced so the rename survives a power
  // cut. If the rename fails, appending goes on to the large file.
  if (::fstatat(state.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size >= kRotateBytes &&
      ::renameat(state.fd(), name, state.fd(), "history.jsonl.1") == 0)
    state.Sync();
  int fd = state.OpenFile(QString::fromLatin1(name), O_RDWR | O_APPEND);
  if (fd < 0 && errno == ENOENT) {
    // Created with O_EXCL and mode 0600, so it never opens a file that appeared under the name in
    // between.
    fd = state.OpenFile(QString::fromLatin1(name), O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    // Made now: its name outlasts a power cut only with its folder synced.
    if (fd >= 0 && !state.Sync()) {
      // errno is saved across close so the reason given to Lost is the sync failure, not a later
      // error.
      const int err = errno;
      ::close(fd);
      fd = -1;
      errno = err;
    }
    // Made by another program in between: open it as it is.
    if (fd < 0 && errno == EEXIST) fd = state.OpenFile(QString::fromLatin1(name), O_RDWR | O_APPEND);
  }
  // The descriptor itself is checked, so whatever was actually opened must be a regular file.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = 0;
  }
  // Strips any group or other permission from an existing file, keeping the journal private to its
  // owner.
  if (fd >= 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  if (fd < 0) {
    const int err = errno;
    Lost(path, QStringLiteral("файл %1 не открыть для записи (%2)").arg(path, NotReadableReason(path, err)));
    return r;
  }
  // One write of the whole line: a reader never sees half of it unless the
  // machine stops in the middle, and then only this line is torn.
  QByteArray line = QJsonDocument(r).toJson(QJsonDocument::Compact);
  line.append('\n');
  // A torn line left by a crash would swallow this one: start on a new line.
  if (const off_t end = ::lseek(fd, 0, SEEK_END); end > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.prepend('\n');
  }
  int err = 0;
  // written stays true only if the write, the fsync and the close all succeed; err keeps the first
  // failure.
  bool written = privatefile::WriteAll(fd, line, &err);
  // Only a line on disk is kept: a full disk or a failing one may take it
  // at the sync as well.
  if (written && ::fsync(fd) != 0) {
    written = false;
    err = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written)
    Lost(path, QStringLiteral("запись в файл %1 не удалась (%2)").arg(path, QString::fromLocal8Bit(std::strerror(err))));
  return r;
}

QList<QJsonObject> Read(const QString &path, const QString &serial, QString *error) {
  QList<QJsonObject> out;
  if (path.isEmpty()) return out;
  // The ".1" file is older, so reading it first gives records oldest first across the rotation.
  for (const QString &p : {path + QStringLiteral(".1"), path}) {
    // Only a regular file of ours, never through a link, never a pipe.
    int err = 0;
    const int fd = privatefile::OpenRegular(p, false, &err);
    if (fd < 0) {
      // Only the last file that could not be read is named, since each one overwrites *error; a
      // missing file is not reported.
      if (err != ENOENT && error)
        *error = QStringLiteral("Не удалось прочитать историю обновлений %1: %2.").arg(p, NotReadableReason(p, err));
      continue;
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      continue;
    }
    while (!f.atEnd()) {
      QByteArray line = f.readLine(kMaxLineBytes + 1);
      // No record is that long: a line that is, is skipped whole.
      if (line.size() > kMaxLineBytes && !line.endsWith('\n')) {
        // Drains the rest of an overlong line in 64 KiB pieces until a piece ends in a newline or
        // the file ends, so the line's tail is not taken for a new record.
        while (!f.atEnd() && !f.readLine(64 * 1024).endsWith('\n')) {
        }
        continue;
      }
      line = line.trimmed();
      if (line.isEmpty()) continue;
      QJsonParseError err{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
      // Blank lines, torn lines and JSON that is not an object are skipped silently.
      if (err.error != QJsonParseError::NoError || !doc.isObject()) continue;
      const QJsonObject o = doc.object();
      // An exact match on "serial": when a serial is asked for, records without one are dropped.
      if (!serial.isEmpty() && o.value(QStringLiteral("serial")).toString() != serial) continue;
      out.append(o);
    }
  }
  return out;
}

QList<QJsonObject> CloseInterrupted(int port) {
  QList<QJsonObject> written;
  if (port <= 0 || JournalPath().isEmpty()) return written;
  // The starts on this port still open, by their time, oldest first.
  QList<QJsonObject> open;
  // Records are walked in file order. A run-start opens an entry; a run-end without "started" is a
  // run's own end and closes the most recent open start. A run-end with "started" was written here
  // earlier and closes the start with that time. For example, starts A and B followed by a plain
  // end leave A open.
  for (const QJsonObject &r : Read()) {
    if (r.value(QStringLiteral("device")).toObject().value(QStringLiteral("port")).toInt() != port) continue;
    const QString ev = r.value(QStringLiteral("event")).toString();
    if (ev == QLatin1String("run-start")) {
      open.append(r);
    } else if (ev == QLatin1String("run-end")) {
      const QString started = r.value(QStringLiteral("started")).toString();
      if (started.isEmpty()) {
        if (!open.isEmpty()) open.removeLast();  // a run's own end: the latest start's
      } else {
        open.removeIf([&](const QJsonObject &s) { return s.value(QStringLiteral("time")).toString() == started; });
      }
    }
  }
  for (const QJsonObject &start : open) {
    QJsonObject end{{QStringLiteral("event"), QStringLiteral("run-end")},
                    {QStringLiteral("device"), start.value(QStringLiteral("device"))},
                    {QStringLiteral("serial"), start.value(QStringLiteral("serial"))},
                    {QStringLiteral("model"), start.value(QStringLiteral("model"))},
                    {QStringLiteral("result"), QStringLiteral("interrupted")},
                    {QStringLiteral("message"),
                     QStringLiteral("Программа завершилась, не закончив запуск, начатый %1.")
                         .arg(start.value(QStringLiteral("time")).toString())},
                    {QStringLiteral("started"), start.value(QStringLiteral("time"))}};
    // Each closing record goes through Append, so it gets a time of its own and reaches the sinks;
    // its "started" field keeps a later call from closing the same start again.
    written << Append(end);
  }
  return written;
}

QString Summary(const QJsonObject &o) {
  const QString ev = Text(o, "event");
  if (ev == QLatin1String("run-start")) return Identity(o.value(QStringLiteral("identity")).toObject());
  if (ev == QLatin1String("pass"))
    return QStringLiteral("уровень %1: %2; %3 (%4), SHA-256 %5")
        .arg(o.value(QStringLiteral("level")).toInt())
        .arg(Text(o, "title"), Text(o, "file"), Text(o, "method"), Text(o, "sha256").left(16));
  if (ev == QLatin1String("transfer-start")) return Text(o, "file");
  if (ev == QLatin1String("transfer-end"))
    return ResultLabel(Text(o, "result")) +
           (Text(o, "verdict").isEmpty() ? QString() : QStringLiteral(": ") + Text(o, "verdict")) +
           (o.contains(QStringLiteral("exit")) ? QStringLiteral(" (код %1)").arg(o.value(QStringLiteral("exit")).toInt())
                                               : QString());
  if (ev == QLatin1String("setup") || ev == QLatin1String("transfer-check")) return ResultLabel(Text(o, "result"));
  if (ev == QLatin1String("tables"))
    return QStringLiteral("сохранено ячеек: %1, проверено: %2, восстановлено: %3")
        .arg(o.contains(QStringLiteral("saved")) ? QString::number(o.value(QStringLiteral("saved")).toInt())
                                                 : QStringLiteral("не сохранялись"))
        .arg(o.value(QStringLiteral("verified")).toBool() ? QStringLiteral("да") : QStringLiteral("нет"))
        .arg(o.value(QStringLiteral("restored")).toBool() ? QStringLiteral("да") : QStringLiteral("нет"));
  if (ev == QLatin1String("run-end")) {
    // The label, and the run's own words unless they only say it again.
    QString s = ResultLabel(Text(o, "result"));
    const QString message = Text(o, "message");
    // The label is dropped when the message already begins with it, ignoring case: result "error"
    // with a message beginning "Ошибка" shows only the message, not "ошибка: Ошибка…".
    if (message.startsWith(s, Qt::CaseInsensitive))
      s = message;
    else if (!message.isEmpty())
      s += QStringLiteral(": ") + message;
    const QString after = Identity(o.value(QStringLiteral("identity")).toObject());
    if (!after.isEmpty()) s += QStringLiteral("; ") + after;
    return s;
  }
  if (ev == QLatin1String("unattended-start"))
    return o.value(QStringLiteral("plan")).toBool() ? QStringLiteral("только план (без --yes)")
                                                    : QStringLiteral("с установкой (--yes)");
  if (ev == QLatin1String("unattended-end")) {
    QString s = QStringLiteral("код выхода %1").arg(o.value(QStringLiteral("code")).toInt());
    const QString before = Identity(o.value(QStringLiteral("before")).toObject());
    const QString after = Identity(o.value(QStringLiteral("after")).toObject());
    // The identity change is shown only when both identities are present and differ.
    if (!before.isEmpty() && !after.isEmpty() && before != after) s += QStringLiteral("; %1 → %2").arg(before, after);
    if (!Text(o, "message").isEmpty()) s += QStringLiteral("; ") + Text(o, "message");
    return s;
  }
  if (ev == QLatin1String("summary"))
    return QStringLiteral("код выхода %1; установлено образов: %2, обновлено ККТ: %3 из %4")
        .arg(o.value(QStringLiteral("code")).toInt())
        .arg(o.value(QStringLiteral("installed")).toInt())
        .arg(o.value(QStringLiteral("updated")).toInt())
        .arg(o.value(QStringLiteral("devices")).toInt());
  if (ev == QLatin1String("recovery"))
    return ResultLabel(Text(o, "kind")) + QStringLiteral(": ") + ResultLabel(Text(o, "answer")) +
           (Text(o, "result").isEmpty() ? QString() : QStringLiteral(", ") + ResultLabel(Text(o, "result")));
  // Events not handled above have no details.
  return QString();
}

QStringList TableHeader() {
  return {QStringLiteral("Время"), QStringLiteral("Устройство"), QStringLiteral("ККТ"), QStringLiteral("Событие"),
          QStringLiteral("Подробности")};
}

QStringList TableRow(const QJsonObject &o) {
  const QJsonObject dev = o.value(QStringLiteral("device")).toObject();
  QString device = dev.value(QStringLiteral("name")).toString();
  // The device number goes in front of the name, so number 3 with name X shows as "3 X", or "3"
  // alone when there is no name.
  if (dev.contains(QStringLiteral("number")))
    device = QString::number(dev.value(QStringLiteral("number")).toInt()) +
             (device.isEmpty() ? QString() : QStringLiteral(" ") + device);
  QString summary = Summary(o);
  // Newlines in a summary are flattened so each record stays one table row.
  summary.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return {LocalTime(Text(o, "time")), device, Text(o, "serial"), EventLabel(Text(o, "event")), summary};
}

int PrintHistory(const QStringList &args) {
  bool json = false;
  QString serial;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args[i];
    // The command's own switch may appear among the arguments and is passed over.
    if (a == QLatin1String("--history")) continue;
    if (a == QLatin1String("--json")) {
      json = true;
    } else if (a == QLatin1String("--serial")) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "tavelin: --serial needs a value\nUsage: tavelin --history [--json] [--serial S]\n");
        return 4;
      }
      serial = args[++i];
    } else if (a.startsWith(QLatin1String("--serial="))) {
      // mid(9) drops exactly "--serial=", leaving the value.
      serial = a.mid(9);
    } else {
      std::fprintf(stderr, "tavelin: unknown argument %s\nUsage: tavelin --history [--json] [--serial S]\n",
                   a.toLocal8Bit().constData());
      // Any other argument ends the command before anything is read.
      return 4;  // a usage error, as for every other command
    }
  }
  QString error;
  const QList<QJsonObject> records = Read(JournalPath(), serial, &error);
  // What could be read is printed; a file that could not is said, and the
  // exit code tells a script the history is not whole.
  const auto done = [&] {
    // Records that could be read are printed first; a file that could not be read then turns the
    // exit code into 1.
    if (error.isEmpty()) return 0;
    std::fprintf(stderr, "tavelin: %s\n", error.toLocal8Bit().constData());
    return 1;
  };
  QTextStream out(stdout);
  if (json) {
    // JSON mode prints each record unchanged, one compact object per line.
    for (const QJsonObject &o : records) out << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) << '\n';
    out.flush();
    return done();
  }
  QList<QStringList> rows{TableHeader()};
  for (const QJsonObject &o : records) {
    // A name or serial from a register is one cell of one row, whatever it holds.
    QStringList row = TableRow(o);
    // Every cell goes through textsafe::Shown before its width is measured.
    for (QString &cell : row) cell = textsafe::Shown(cell);
    rows << row;
  }
  QList<int> widths(rows.front().size(), 0);
  for (const QStringList &r : rows)
    for (qsizetype c = 0; c + 1 < r.size(); ++c) widths[c] = std::max<int>(widths[c], static_cast<int>(r[c].size()));
  for (const QStringList &r : rows) {
    QString line;
    for (qsizetype c = 0; c < r.size(); ++c)
      line += c + 1 < r.size() ? r[c].leftJustified(widths[c]) + QStringLiteral("  ") : r[c];
    // Trimming drops the padding left when a row's last cell is empty.
    out << line.trimmed() << '\n';
  }
  out.flush();
  return done();
}

}  // namespace history
