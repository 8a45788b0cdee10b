/*
 * Keeps each port's simulated register as a JSON file in the state folder and serves it through an
 * in-memory cache keyed by port. Update takes an exclusive flock on port<N>.lock and calls Load.
 * Load compares the file's device, inode, size and modification time with the cached stamp and
 * parses the file again only when they differ. Update then runs the caller's function, and Save
 * writes a new file that replaces the old one by rename, storing the new stamp in the cache. A
 * port with no file gets a default register and its /sys-shaped tree on first Load. The call
 * journal lives in a separate append-only file, and Replace overwrites a state file even when it
 * no longer parses, after moving it aside.
 */
#include "sim/model/store.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <cstdio>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osim {

namespace {

// The identity of a state file. Replacing the file by rename gives it a new device/inode pair, and
// size plus nanosecond mtime catch a rewrite in place. Equality needs all five values to match.
struct FileStampData {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStampData &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Uses stat(2), which follows symlinks. Returns false when the file is missing or cannot be
// examined, and id is then left unchanged.
bool Stat(const QString &path, FileStampData &id) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

}  // namespace

// Defined here because store.h only forward-declares it. The converting constructor lets Save
// return the FileStampData that Stat fills.
struct Store::FileStamp : FileStampData {
  FileStamp() = default;
  FileStamp(const FileStampData &d) : FileStampData(d) {}
};

// Holds an exclusive flock on the port's lock file for its lifetime.
struct Store::Lock {
  // -1 while no descriptor is open.
  int fd = -1;
  // O_CREAT makes the lock file on first use; it is only ever locked, never removed. Each Lock
  // opens its own descriptor, so flock conflicts even inside one process. A second Lock on a port
  // whose lock is already held blocks forever, which is why AppendJournal takes none and must run
  // inside Update.
  Lock(const QString &path) {
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw StateError("не удалось открыть " + path.toStdString() + ": " + std::strerror(errno));
    // flock waits for any other holder to let go. An interrupted wait is retried, and any other
    // error closes the descriptor before throwing.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw StateError("не удалось заблокировать " + path.toStdString() + ": " + std::strerror(e));
    }
  }
  ~Lock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
  // Copying is forbidden so the descriptor, and with it the lock, is closed exactly once.
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

// The register as last read, with the identity of the file it came from; a
// file replaced by anyone gets a new inode, so a match means nothing changed.
struct Store::Cached {
  // The stamp of the file that reg was parsed from or saved to.
  FileStamp id;
  Register reg;
};

// Precedence: OSTREL_SIM_DIR first, then $XDG_DATA_HOME/ostrel-sim, then the home folder's
// .local/share/ostrel-sim. An empty variable counts as unset.
QString Store::DefaultDir() {
  const QByteArray env = qgetenv("OSTREL_SIM_DIR");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  const QByteArray xdg = qgetenv("XDG_DATA_HOME");
  if (!xdg.isEmpty()) return QString::fromLocal8Bit(xdg) + QStringLiteral("/ostrel-sim");
  return QDir::homePath() + QStringLiteral("/.local/share/ostrel-sim");
}

// mkpath also succeeds when the folder already exists. The isDir check turns a failure to end up
// with a folder into a StateError.
Store::Store(QString dir) : dir_(dir.isEmpty() ? DefaultDir() : std::move(dir)) {
  if (!QDir().mkpath(dir_) || !QFileInfo(dir_).isDir())
    throw StateError("не удалось создать папку состояния " + dir_.toStdString());
}

Store::~Store() = default;

// For example, port 3 gives <dir>/port3.json.
QString Store::StatePath(int port) const { return dir_ + QStringLiteral("/port%1.json").arg(port); }

QString Store::FlashPath(int port) const { return dir_ + QStringLiteral("/port%1.flash").arg(port); }

// Each register is a USB device with a serial port (CDC ACM), and "sys" in
// the state folder is shaped as Linux's /sys for them: its bus path from its
// tty the same way as there,
//   class/tty/ttyACM<port-1> -> ../../devices/usb1/1-<port>/1-<port>:1.0/tty/ttyACM<port-1>
//   devices/usb1/1-<port>/1-<port>:1.0/tty/ttyACM<port-1>/device -> ../../../1-<port>:1.0
// with busnum and devpath in the device's folder. Links are relative, so the
// tree can be read from any root; making it again changes nothing.
void Store::MakeSysTree(int port) const {
  // For port 2 this gives 1-2 as the USB device, 1-2:1.0 as its interface and ttyACM1 as the tty,
  // because tty numbers start at 0.
  const QString usb = QStringLiteral("1-%1").arg(port);
  const QString intf = usb + QStringLiteral(":1.0");
  const QString tty = QStringLiteral("ttyACM%1").arg(port - 1);
  const QString sys = dir_ + QStringLiteral("/sys");
  const QString devDir = sys + QStringLiteral("/devices/usb1/") + usb;
  const QString ttyDir = devDir + QLatin1Char('/') + intf + QStringLiteral("/tty/") + tty;
  const QString classDir = sys + QStringLiteral("/class/tty");
  // mkpath creates every missing folder down to the tty, so the links and files below have
  // somewhere to go.
  if (!QDir().mkpath(ttyDir) || !QDir().mkpath(classDir))
    throw StateError("не удалось создать " + ttyDir.toStdString());
  // EEXIST counts as success, so a second run leaves existing links alone, whatever they point to.
  auto link = [](const QString &target, const QString &at) {
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) != 0 && errno != EEXIST)
      throw StateError("не удалось создать ссылку " + at.toStdString() + ": " + std::strerror(errno));
  };
  // Seen from .../1-<port>:1.0/tty/ttyACM<n>, three levels up is the USB device folder, so device
  // resolves to the interface folder.
  link(QStringLiteral("../../../") + intf, ttyDir + QStringLiteral("/device"));
  // Seen from sys/class/tty, two levels up is sys itself, so the class entry resolves to the tty
  // folder under devices.
  link(QStringLiteral("../../devices/usb1/") + usb + QLatin1Char('/') + intf + QStringLiteral("/tty/") + tty,
       classDir + QLatin1Char('/') + tty);
  // Files that already exist are never rewritten, which keeps a repeated MakeSysTree from changing
  // anything.
  auto file = [](const QString &path, const QByteArray &text) {
    if (QFileInfo::exists(path)) return;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
      throw StateError("не удалось записать " + path.toStdString());
  };
  file(devDir + QStringLiteral("/busnum"), "1\n");
  // devpath holds the port number, for example "2\n" for port 2.
  file(devDir + QStringLiteral("/devpath"), QByteArray::number(port) + '\n');
}

// Returns a reference into cache_ that stays valid until the slot is replaced or erased. fromDisk
// is true only when the file was parsed on this call, not when it was created or the cached copy
// was reused.
Register &Store::Load(int port, bool &fromDisk) {
  fromDisk = false;
  const QString path = StatePath(port);
  FileStampData id;
  // operator[] adds an empty slot the first time a port is seen; the paths below fill it.
  auto &slot = cache_[port];
  // No file means first use. The defaults are saved at once and the sys tree is made, so other
  // processes see the register from now on.
  if (!Stat(path, id)) {
    auto c = std::make_unique<Cached>();
    c->reg = DefaultRegister(port);
    c->id = Save(port, c->reg);  // first use: the register exists from now on
    MakeSysTree(port);
    slot = std::move(c);
    return slot->reg;
  }
  // Same stamp means the file has not been replaced or rewritten since it was cached, so no read
  // is needed.
  if (slot && slot->id == id) return slot->reg;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw StateError("не удалось прочитать " + path.toStdString());
  const QByteArray data = f.readAll();
  auto c = std::make_unique<Cached>();
  try {
    // Bad JSON and a malformed state both end up as a StateError naming the file. The slot keeps
    // its old entry, whose stamp no longer matches, so the next Load tries to read the file again.
    c->reg = Register::FromJson(ojson::parse(data.constData(), data.constData() + data.size()));
  } catch (const std::exception &e) {
    throw StateError("файл состояния " + path.toStdString() + " повреждён: " + e.what());
  }
  // The port comes from the file name, whatever number the JSON holds.
  c->reg.port = port;
  c->id = id;
  slot = std::move(c);
  fromDisk = true;
  return slot->reg;
}

// The environment is read once per process; setting or clearing OSTREL_SIM_FAST afterwards has no
// effect.
bool Store::Fast() {
  static const bool fast = qEnvironmentVariableIsSet("OSTREL_SIM_FAST");
  return fast;
}

// Returns the new file's stamp so the cache matches what is on disk and the next Load does not
// parse it again.
Store::FileStamp Store::Save(int port, const Register &r) {
  const QString path = StatePath(port);
  const std::string text = r.ToText();
  // Long randomized runs ask for speed: no flush to disk; the replacement stays atomic.
  if (Fast()) {
    // The temporary file sits in the same folder, so rename(2) replaces the state file in one step
    // and a reader sees either the whole old file or the whole new one.
    const QString tmp = path + QStringLiteral(".tmp");
    QFile t(tmp);
    if (!t.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        t.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
      throw StateError("не удалось записать " + tmp.toStdString() + ": " + t.errorString().toStdString());
    t.close();
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0)
      throw StateError("не удалось записать " + path.toStdString());
    FileStampData id;
    if (!Stat(path, id)) id = {};
    return id;
  }
  // QSaveFile writes to a temporary file and commit() moves it over path. If anything fails, the
  // old state file stays as it was.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
      !f.commit())
    throw StateError("не удалось записать " + path.toStdString() + ": " + f.errorString().toStdString());
  // When the new file cannot be examined, a zeroed stamp is cached instead.
  FileStampData id;
  if (!Stat(path, id)) id = {};
  return id;
}

// The lock is held from Load through fn to Save. Two processes therefore cannot interleave their
// read-modify-write cycles on one port, and fn sees the latest saved state.
void Store::Update(int port, const std::function<bool(Register &)> &fn) {
  Lock lock(dir_ + QStringLiteral("/port%1.lock").arg(port));
  bool fromDisk = false;
  Register &reg = Load(port, fromDisk);
  bool changed = false;
  try {
    changed = fn(reg);
    // Saves only when fn reports a change. The cache entry exists because Load has just filled it.
    if (changed) cache_[port]->id = Save(port, reg);
  } catch (...) {
    cache_.erase(port);  // the copy in memory may be half-changed: read the file next time
    throw;
  }
}

QString Store::JournalPath(int port) const { return dir_ + QStringLiteral("/port%1.journal").arg(port); }

// dump() without indentation never emits a newline, so each entry is exactly one line. The file is
// opened in append mode for every call and created when missing.
void Store::AppendJournal(int port, const ojson &entry) {
  QFile f(JournalPath(port));
  const std::string line = entry.dump() + "\n";
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append) ||
      f.write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size()))
    throw StateError("не удалось дописать журнал " + JournalPath(port).toStdString());
}

// A missing journal file gives an empty array, not an error.
ojson Store::ReadJournal(int port) {
  Lock lock(dir_ + QStringLiteral("/port%1.lock").arg(port));
  ojson out = ojson::array();
  QFile f(JournalPath(port));
  if (!f.open(QIODevice::ReadOnly)) return out;
  while (!f.atEnd()) {
    const QByteArray line = f.readLine().trimmed();
    if (line.isEmpty()) continue;
    // With exceptions off, a line that does not parse is added as a discarded value and does not
    // stop the read.
    out.push_back(ojson::parse(line.constData(), line.constData() + line.size(), nullptr, false));
  }
  return out;
}

// Taken under the port lock, so the file cannot disappear while an Update inside the lock is
// appending to it. The next append creates the file again.
void Store::ClearJournal(int port) {
  Lock lock(dir_ + QStringLiteral("/port%1.lock").arg(port));
  QFile::remove(JournalPath(port));
}

// The copy is taken while the lock is held. Returning false means nothing is written, but a
// missing register is still created and saved by Load.
Register Store::Read(int port) {
  Register r;
  Update(port, [&](Register &reg) {
    r = reg;
    return false;
  });
  return r;
}

// The stored port always follows the port argument, not r.port.
void Store::Write(int port, const Register &r) {
  Update(port, [&](Register &reg) {
    reg = r;
    reg.port = port;
    return true;
  });
}

// Bypasses Load, so a state file that fails to parse cannot stop the replacement. A file that
// cannot be opened, such as a missing one, skips the damage check.
QString Store::Replace(int port, const Register &r) {
  Lock lock(dir_ + QStringLiteral("/port%1.lock").arg(port));
  const QString path = StatePath(port);
  QString kept;
  QFile f(path);
  if (f.open(QIODevice::ReadOnly)) {
    const QByteArray data = f.readAll();
    f.close();
    bool damaged = false;
    // Parses only to find out whether the file is sound; the result is thrown away.
    try {
      (void)Register::FromJson(ojson::parse(data.constData(), data.constData() + data.size()));
    } catch (const std::exception &) {
      damaged = true;
    }
    if (damaged) {
      kept = path + QStringLiteral(".damaged");
      // Removes an older .damaged copy first, because QFile::rename fails when the target exists.
      QFile::remove(kept);
      if (!QFile::rename(path, kept))
        throw StateError("не удалось переименовать " + path.toStdString() + " в " + kept.toStdString());
    }
  }
  // The cache takes the new register and its stamp directly, so no later read of the file is
  // needed.
  auto c = std::make_unique<Cached>();
  c->reg = r;
  c->reg.port = port;
  c->id = Save(port, c->reg);
  cache_[port] = std::move(c);
  MakeSysTree(port);
  return kept;
}

// Only names of the form port<digits>.json count, for example "port12.json" gives 12.
std::vector<int> Store::Ports() const {
  std::vector<int> ports;
  static const QRegularExpression re(QStringLiteral("^port(\\d+)\\.json$"));
  for (const QString &name : QDir(dir_).entryList({QStringLiteral("port*.json")}, QDir::Files, QDir::Name)) {
    const auto m = re.match(name);
    if (m.hasMatch()) ports.push_back(m.captured(1).toInt());
  }
  // QDir::Name sorts as text, which puts port10 before port2, so the numbers are sorted again.
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace osim
