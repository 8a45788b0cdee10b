#include "state/metrics.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <deque>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "common/applog.h"
#include "common/privatefile.h"
#include "rules/fwplan.h"
#include "state/history.h"

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// What the history says of one register, as of its last records.
struct TRegister {
  QString serial, model, device;
  int port = 0;
  bool identified = false;
  TECRFwInfo identity{QString(), -1, -1, 0};
  bool newestKnown = false;
  TECRFwInfo newest{QString(), -1, -1, 0};
  bool ran = false;
  double lastRun = 0;
  int code = 0;
  bool outdated = false;
  double outdatedSince = 0;
  bool settingsKnown = false;
  bool settingsLost = false;
  bool leftInBootLoader = false;  // the last run's end said so
  const TKept *kept = nullptr;
};

// The program's last run on this workstation, whatever it reached.
struct TLastRun {
  bool known = false;
  double at = 0;
  int code = 0;
};

double Seconds(const QString &iso) {
  const QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
  return t.isValid() ? static_cast<double>(t.toMSecsSinceEpoch()) / 1000.0 : 0;
}

bool ReadIdentity(const QJsonValue &v, TECRFwInfo *id) {
  const QJsonObject o = v.toObject();
  if (o.value(QStringLiteral("firmware")).toString().isEmpty()) return false;
  id->firmware = o.value(QStringLiteral("firmware")).toString();
  id->build = o.value(QStringLiteral("build")).toInt(-1);
  id->bootloader = o.value(QStringLiteral("bootloader")).toInt(-1);
  return true;
}

// The exit code the command line gives such an end; the window's runs have
// none of their own, and the command line's own record says it better.
int CodeOfRunEnd(const QJsonObject &r) {
  if (r.value(QStringLiteral("result")).toString() == QLatin1String("plan")) return 2;
  const QString end = r.value(QStringLiteral("end")).toString(r.value(QStringLiteral("result")).toString());
  if (end == QLatin1String("latest")) return 0;
  if (end == QLatin1String("refused")) return 3;
  if (end == QLatin1String("not chosen")) return 4;
  if (end == QLatin1String("busy")) return 5;
  return 1;
}

void Apply(TRegister &reg, const QJsonObject &r) {
  const QString event = r.value(QStringLiteral("event")).toString();
  const QJsonObject device = r.value(QStringLiteral("device")).toObject();
  if (!device.isEmpty()) {
    reg.device = device.value(QStringLiteral("name")).toString();
    reg.port = device.value(QStringLiteral("port")).toInt();
  }
  const double at = Seconds(r.value(QStringLiteral("time")).toString());
  if (event == QLatin1String("run-start")) {
    reg.identified = ReadIdentity(r.value(QStringLiteral("identity")), &reg.identity) || reg.identified;
  } else if (event == QLatin1String("run-end")) {
    reg.identified = ReadIdentity(r.value(QStringLiteral("identity")), &reg.identity) || reg.identified;
    reg.ran = true;
    reg.lastRun = at;
    reg.code = CodeOfRunEnd(r);
    reg.leftInBootLoader = false;
    if (r.value(QStringLiteral("result")).toString() == QLatin1String("settings not restored")) {
      reg.settingsKnown = true;
      reg.settingsLost = true;
    }
    // Only an end that says what the package offered tells whether the
    // register is behind; since when: the first of the ends saying so in a row.
    if (reg.identified && ReadIdentity(r.value(QStringLiteral("newest")), &reg.newest)) {
      reg.newestKnown = true;
      const bool behind = !SameFwIdentity(reg.identity, reg.newest);
      if (behind && !reg.outdated) reg.outdatedSince = at;
      reg.outdated = behind;
    }
  } else if (event == QLatin1String("unattended-end")) {
    reg.ran = true;
    reg.lastRun = at;
    reg.code = r.value(QStringLiteral("code")).toInt(1);
    reg.identified = ReadIdentity(r.value(QStringLiteral("after")), &reg.identity) || reg.identified;
    reg.leftInBootLoader = r.value(QStringLiteral("left_in_bootloader")).toBool();
    if (!r.value(QStringLiteral("restored")).toBool(true)) {
      reg.settingsKnown = true;
      reg.settingsLost = true;
    }
  } else if (event == QLatin1String("tables")) {
    reg.settingsKnown = true;
    reg.settingsLost = !r.value(QStringLiteral("restored")).toBool(true);
  }
}

// The user's name as a last label when the file is the user's own: the same
// register may be in the files of two users of one workstation.
std::vector<ClientMetric::Label> Labels(const TRegister &reg, const QString &user) {
  std::vector<ClientMetric::Label> labels{{"serial", reg.serial.toStdString()},
                                          {"model", reg.model.toStdString()},
                                          {"device", reg.device.toStdString()},
                                          {"port", std::to_string(reg.port)}};
  if (!user.isEmpty()) labels.push_back({"user", user.toStdString()});
  return labels;
}

std::vector<ClientMetric::Label> WithIdentity(const TRegister &reg, const TECRFwInfo &id, const QString &user) {
  std::vector<ClientMetric::Label> labels = Labels(reg, QString());
  labels.push_back({"firmware", id.firmware.toStdString()});
  labels.push_back({"build", std::to_string(id.build)});
  labels.push_back({"bootloader", std::to_string(id.bootloader)});
  if (!user.isEmpty()) labels.push_back({"user", user.toStdString()});
  return labels;
}

// The code of a record that ends a run of the program: a register's end, the
// command line's end (also one that reached no register) and its summary.
bool EndsARun(const QJsonObject &r, int *code) {
  const QString event = r.value(QStringLiteral("event")).toString();
  if (event == QLatin1String("run-end")) {
    *code = CodeOfRunEnd(r);
    return true;
  }
  if (event == QLatin1String("unattended-end") || event == QLatin1String("summary")) {
    *code = r.value(QStringLiteral("code")).toInt(1);
    return true;
  }
  return false;
}

// One gauge family; families left without a series are not written. A deque:
// the families are filled through references taken as each is added.
struct TFamilies {
  std::deque<MetricFamily> list;
  MetricFamily &Add(const char *name, const char *help) {
    list.push_back({name, help, prometheus::MetricType::Gauge, {}});
    return list.back();
  }
};

void Set(MetricFamily &f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

}  // namespace

QList<TKept> KeptTransfers() {
  QList<TKept> list;
  for (const pending::TPending &p : pending::All()) {
    TKept k;
    k.serial = p.serial;
    k.model = p.model;
    k.device = p.device;
    k.switched = p.stage == pending::TStage::Switched;
    // The image is written once, when the transfer is kept.
    k.since = QFileInfo(p.image()).lastModified();
    list << k;
  }
  return list;
}

std::string Exposition(const QList<QJsonObject> &records, const QList<TKept> &kept, const QString &user) {
  QMap<QString, TRegister> regs;  // by serial: the file's order stays the same from run to run
  QMap<int, QString> atPort;      // the register last seen on each serial port
  TLastRun last;
  for (const QJsonObject &r : records) {
    int code = 0;
    if (EndsARun(r, &code)) {
      last.known = true;
      last.at = Seconds(r.value(QStringLiteral("time")).toString());
      last.code = code;
    }
    const QString serial = r.value(QStringLiteral("serial")).toString();
    const int port = r.value(QStringLiteral("device")).toObject().value(QStringLiteral("port")).toInt();
    if (serial.isEmpty()) {
      // A command line run that ended before the register answered (busy,
      // no answer) is the last run of the register last seen on its port.
      const auto seen = atPort.constFind(port);
      if (port > 0 && seen != atPort.constEnd() && r.value(QStringLiteral("event")).toString() == QLatin1String("unattended-end")) {
        TRegister &reg = regs[*seen];
        reg.ran = true;
        reg.lastRun = Seconds(r.value(QStringLiteral("time")).toString());
        reg.code = code;
      }
      continue;
    }
    if (port > 0) atPort.insert(port, serial);
    TRegister &reg = regs[serial];
    reg.serial = serial;
    reg.model = serial.mid(6, 4);
    Apply(reg, r);
  }
  for (const TKept &k : kept) {
    if (k.serial.isEmpty()) continue;
    TRegister &reg = regs[k.serial];
    if (reg.serial.isEmpty()) {
      reg.serial = k.serial;
      reg.model = k.model;
      reg.device = k.device.name;
      reg.port = k.device.port;
    }
    // The newest kept for it (All() lists the newest first).
    if (!reg.kept) reg.kept = &k;
  }

  TFamilies fs;
  MetricFamily &info = fs.Add("tavelin_register_info",
                              "The firmware, build and boot-loader a register reported last; always 1.");
  MetricFamily &newest = fs.Add("tavelin_register_newest_firmware_info",
                                "The newest firmware, build and boot-loader the package in use offers the register, "
                                "as of its last run; always 1.");
  MetricFamily &lastRun =
      fs.Add("tavelin_register_last_run_timestamp_seconds", "When the last update run on the register ended.");
  MetricFamily &code = fs.Add("tavelin_register_last_run_exit_code",
                              "The exit code of the last update run on the register: 0 newest firmware, 1 failed, "
                              "2 nothing done, 3 refused, 4 usage or configuration, 5 busy.");
  MetricFamily &outdated = fs.Add("tavelin_register_outdated",
                                  "1 when the register is not on the newest firmware the package in use offers.");
  MetricFamily &outdatedSince = fs.Add("tavelin_register_outdated_since_timestamp_seconds",
                                       "Since when the register has been behind the newest firmware (first run that "
                                       "found it so); only while it is.");
  MetricFamily &settings = fs.Add("tavelin_register_settings_not_restored",
                                  "1 when the last update that restored the register's settings could not put them "
                                  "all back.");
  MetricFamily &keptNow = fs.Add("tavelin_register_kept_transfer",
                                 "1 when the image of a transfer not finished is kept here for the register.");
  MetricFamily &keptSince = fs.Add("tavelin_register_kept_transfer_timestamp_seconds",
                                   "When the image of the register's unfinished transfer was kept (its age: time() "
                                   "minus this); only while one is kept.");
  MetricFamily &dfu = fs.Add("tavelin_register_dfu_mode",
                             "1 when the register was switched to DFU mode for a transfer that has not been finished, "
                             "or its last run left it in its boot-loader.");
  MetricFamily &stationRun = fs.Add("tavelin_last_run_timestamp_seconds",
                                    "When the program's last run on this workstation ended, whatever it reached "
                                    "(also a run that found no register or no package).");
  MetricFamily &stationCode = fs.Add("tavelin_last_run_exit_code",
                                     "The exit code of the program's last run on this workstation: 0 newest firmware, "
                                     "1 failed, 2 nothing done, 3 refused, 4 usage or configuration, 5 busy.");

  for (const TRegister &reg : regs) {
    if (reg.identified) Set(info, WithIdentity(reg, reg.identity, user), 1);
    if (reg.newestKnown) Set(newest, WithIdentity(reg, reg.newest, user), 1);
    if (reg.ran) {
      Set(lastRun, Labels(reg, user), reg.lastRun);
      Set(code, Labels(reg, user), reg.code);
    }
    if (reg.newestKnown) {
      Set(outdated, Labels(reg, user), reg.outdated ? 1 : 0);
      if (reg.outdated) Set(outdatedSince, Labels(reg, user), reg.outdatedSince);
    }
    if (reg.settingsKnown) Set(settings, Labels(reg, user), reg.settingsLost ? 1 : 0);
    Set(keptNow, Labels(reg, user), reg.kept ? 1 : 0);
    if (reg.kept && reg.kept->since.isValid())
      Set(keptSince, Labels(reg, user), static_cast<double>(reg.kept->since.toMSecsSinceEpoch()) / 1000.0);
    Set(dfu, Labels(reg, user), (reg.kept && reg.kept->switched) || reg.leftInBootLoader ? 1 : 0);
  }
  if (last.known) {
    std::vector<ClientMetric::Label> labels;
    if (!user.isEmpty()) labels.push_back({"user", user.toStdString()});
    Set(stationRun, labels, last.at);
    Set(stationCode, labels, last.code);
  }

  std::vector<MetricFamily> written;
  for (MetricFamily &f : fs.list)
    if (!f.metric.empty()) written.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(written);
}

bool WriteFile(const QString &path, const std::string &text, QString *error) {
  const auto failed = [&](int err) {
    if (error)
      *error = QStringLiteral("%1: %2").arg(path, err ? QString::fromLocal8Bit(std::strerror(err))
                                                      : QStringLiteral("не обычный файл"));
    return false;
  };
  // Read-only is enough for flock, and lets any user lock a file another made.
  const int lock = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (lock < 0) return failed(errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // the lock goes with the descriptor
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return failed(errno);
  const int err = privatefile::Replace(path, QByteArray::fromStdString(text), QString(), 0644);
  if (err != 0) return failed(err);
  return true;
}

QString UserName() {
  const struct passwd *pw = ::getpwuid(::geteuid());
  const QString name = pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
  // A name that could not be a file name's part, or a label's value
  // without surprise, is the user's number.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
  return plain.match(name).hasMatch() ? name : QString::number(::geteuid());
}

bool Refresh(const QString &configured) {
  if (configured.isEmpty()) return true;
  // "%u": a file of each user's own, its series labelled with the user.
  const bool perUser = configured.contains(QStringLiteral("%u"));
  const QString user = perUser ? UserName() : QString();
  const QString path = perUser ? QString(configured).replace(QStringLiteral("%u"), user) : configured;
  QString error;
  if (WriteFile(path, Exposition(history::Read(), KeptTransfers(), user), &error)) return true;
  static bool said = false;
  if (!said) {
    said = true;
    applog::Warn(QStringLiteral("Файл метрик не записан: %1").arg(error));
  }
  return false;
}

}  // namespace metrics
