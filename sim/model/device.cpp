/*
 * Simulates the register's driver object as a bag of typed, named properties plus a method call. A
 * caller sets writable properties, then calls Invoke with a method name. Invoke runs inside
 * store_.Update on the register's stored state. There it advances any running XModem transfer by
 * the wall clock, passes the call to Dispatch, and, if journalling is on, records the method, the
 * properties set since the last call (sets_) and the result. Afterwards it publishes ResultCode
 * and its description, sleeps for the register's latency and opens the properties dialog if one
 * was asked for. DescribeFaults turns a register's fault settings into text lines.
 */
#include "sim/model/device.h"

#include <QFileInfo>
#include <QThread>
#include <QTime>
#include <cmath>

#include "sim/model/image.h"
#include "sim/model/ldlist.h"

namespace osim {

namespace {

// The fifteen method names Invoke accepts. Any other name answers kUnknownMember before the
// register is opened.
const char *const kMethods[] = {"GetCountLD",   "SetActiveLD",    "ShowProperties", "GetECRStatus", "ReadLoaderVersion",
                                "ReadSerialNumber", "GetTableStruct", "ReadTable",   "WriteTable",   "SetDFUMode",
                                "UpdateFirmware", "ResetSettings",  "SetDate",       "ConfirmDate",  "SetTime"};

}  // namespace

bool KnownMethod(const std::string &m) {
  for (const char *k : kMethods)
    if (m == k) return true;
  return false;
}

// A port below 1 means the port of logical device 1, or port 1 when that device has no port.
Device::Device(QString dir, int port) : store_(std::move(dir)), port_(port) {
  // The driver starts on its first logical device.
  if (port_ < 1) port_ = LogicalDevices::PortOf(1).value_or(1);
  // Each property starts at zero or empty. Only properties added as writable can be changed
  // through SetInt, SetDouble or SetStr. The others are filled in by the methods.
  auto add = [this](const char *n, Type t, bool w) { props_.emplace(n, Prop{t, w, 0, 0, {}}); };
  for (const char *n : {"ResultCode", "LDCount", "ECRMode", "ECRBuild", "FieldSize", "FieldType", "MINValueOfField",
                        "MAXValueOfField", "UpdateFirmwareStatus"})
    add(n, Type::Int, false);
  for (const char *n : {"Password", "LDNumber", "TableNumber", "RowNumber", "FieldNumber", "ValueOfFieldInteger",
                        "UpdateFirmwareMethod"})
    add(n, Type::Int, true);
  add("ECRSoftDate", Type::Double, false);
  add("Date", Type::Double, true);
  add("Time", Type::Double, true);
  for (const char *n : {"ResultCodeDescription", "ECRModeDescription", "ECRSoftVersion", "SerialNumber", "LoaderVersion",
                        "TableName", "FieldName", "UpdateFirmwareStatusMessage"})
    add(n, Type::Str, false);
  add("ValueOfFieldString", Type::Str, true);
  add("FileName", Type::Str, true);
  // Logical device 1 goes with the port chosen above.
  I("LDNumber") = 1;
  I("LDCount") = static_cast<int>(LogicalDevices::Load().size());
  S("ResultCodeDescription") = CodeDescription(kOk);
  // The result is not kept. The read only makes a missing or unreadable register show up here
  // rather than on the first call.
  store_.Read(port_);  // the register exists, and its file reads, before the first call
}

// Returns null for an unknown name and also for a known name asked with the wrong type. For
// example, GetInt("Date") fails because Date is a Double.
Device::Prop *Device::Find(const std::string &name, Type type) {
  auto it = props_.find(name);
  if (it == props_.end() || it->second.type != type) return nullptr;
  return &it->second;
}

bool Device::GetInt(const std::string &name, int &v) {
  // The transfer status is recomputed from the clock on every read, not only when a method runs.
  if (name == "UpdateFirmwareStatus") RefreshTransfer();
  Prop *p = Find(name, Type::Int);
  if (!p) return false;
  v = p->i;
  return true;
}

bool Device::SetInt(const std::string &name, int v) {
  Prop *p = Find(name, Type::Int);
  if (!p || !p->writable) return false;
  p->i = v;
  // Each accepted write is recorded in order, so the next Invoke's journal entry lists it.
  // Rejected writes are not recorded.
  sets_.emplace_back(name, v);
  return true;
}

bool Device::GetDouble(const std::string &name, double &v) {
  Prop *p = Find(name, Type::Double);
  if (!p) return false;
  v = p->d;
  return true;
}

bool Device::SetDouble(const std::string &name, double v) {
  Prop *p = Find(name, Type::Double);
  if (!p || !p->writable) return false;
  p->d = v;
  sets_.emplace_back(name, v);
  return true;
}

bool Device::GetStr(const std::string &name, std::string &v) {
  if (name == "UpdateFirmwareStatusMessage") RefreshTransfer();
  Prop *p = Find(name, Type::Str);
  if (!p) return false;
  v = p->s;
  return true;
}

bool Device::SetStr(const std::string &name, const std::string &v) {
  Prop *p = Find(name, Type::Str);
  if (!p || !p->writable) return false;
  p->s = v;
  sets_.emplace_back(name, v);
  return true;
}

// The transfer runs by the wall clock; its status is worked out when asked.
void Device::RefreshTransfer() {
  try {
    // The lambda returns AdvanceXModem's answer, so this refresh reports the register as changed
    // only when the transfer moved on.
    store_.Update(port_, [this](Register &r) {
      const std::int64_t now = NowMs();
      const bool changed = r.AdvanceXModem(now);
      I("UpdateFirmwareStatus") = r.xmodem.running ? 1 : 0;
      S("UpdateFirmwareStatusMessage") =
          r.xmodem.running ? "Загрузка ПО в ККТ: " + std::to_string(r.xmodemPercent(now)) + "%" : r.xmodem.message;
      return changed;
    });
  } catch (const std::exception &e) {
    I("UpdateFirmwareStatus") = 0;
    S("UpdateFirmwareStatusMessage") = std::string("Нет связи с ККТ: ") + e.what();
  }
}

int Device::Invoke(const std::string &method) {
  if (!KnownMethod(method)) return kUnknownMember;
  int rc = kOk;
  int latency = 0;
  bool dialog = false;
  std::string extra;
  // Activation asks the register of the chosen device, which may refuse it
  // (a method fault on that register); later calls go to that register.
  int port = port_;
  // The call goes to the chosen device's port. If LDNumber has no port, it goes to the current
  // register, and Dispatch then answers kBadLogicalDevice.
  if (method == "SetActiveLD") port = LogicalDevices::PortOf(I("LDNumber")).value_or(port_);
  try {
    store_.Update(port, [&](Register &r) {
      // The transfer is advanced before dispatching, so the kBusy check below sees its state at
      // this moment.
      bool changed = r.AdvanceXModem(NowMs());
      rc = Dispatch(r, method, changed);
      dialog = method == "ShowProperties" && rc == kOk;
      // One journal entry per call: the method, the name/value pairs set since the previous call,
      // and the result code.
      if (r.journalOn) {
        ojson set = ojson::array();
        for (auto &[n, v] : sets_) set.push_back(ojson::array({n, v}));
        store_.AppendJournal(port, {{"method", method}, {"set", std::move(set)}, {"result", rc}});
      }
      latency = r.latencyMs;
      return changed;
    });
  } catch (const std::exception &e) {
    // Any failure to reach or update the register becomes kNoLink, with the error text added to
    // the description.
    rc = kNoLink;
    extra = std::string(": ") + e.what();
  }
  // Cleared on every outcome, so each journal entry lists only the sets made after the call before
  // it.
  sets_.clear();
  // The device switches only when activation succeeded. A refused SetActiveLD leaves later calls
  // on the old register.
  if (method == "SetActiveLD" && rc == kOk) port_ = port;
  I("ResultCode") = rc;
  S("ResultCodeDescription") = CodeDescription(rc) + extra;
  // The sleep runs after the register is released. With latency 5, every call takes at least 5 ms
  // more without holding the register up.
  if (latency > 0) QThread::msleep(static_cast<unsigned long>(latency));
  // The dialog runs outside the lock: others may use the register meanwhile.
  if (dialog && showProperties) showProperties(*this);
  return rc;
}

// Checks run in a fixed order. First an injected method fault, then the calls that need no
// register (device count, activation, dialog). Next the link: DFU mode or a power cut gives
// kNoLink, and a running transfer gives kBusy. After that come the queries, table access, DFU and
// transfer, and last the set-up steps. changed tells Update whether the register was modified.
int Device::Dispatch(Register &r, const std::string &m, bool &changed) {
  // A method fault takes precedence over everything, even over calls that need no register. Taking
  // it changes its count, so the register counts as changed.
  if (int code = r.TakeMethodFault(m)) {
    changed = true;
    return code;
  }
  if (m == "GetCountLD") {
    I("LDCount") = static_cast<int>(LogicalDevices::Load().size());
    return kOk;
  }
  // This only checks that LDNumber maps to a port. Invoke makes the switch.
  if (m == "SetActiveLD") return LogicalDevices::PortOf(I("LDNumber")) ? kOk : kBadLogicalDevice;
  if (m == "ShowProperties") return kOk;
  // The rest asks the register itself.
  if (r.dfu || r.cut) return kNoLink;
  if (r.xmodem.running) return kBusy;

  if (m == "GetECRStatus") {
    I("ECRMode") = r.reportedMode();
    S("ECRModeDescription") = ModeDescription(r.reportedMode());
    S("ECRSoftVersion") = r.firmware;
    I("ECRBuild") = r.build;
    D("ECRSoftDate") = DayNumber(r.date).value_or(0);
    S("SerialNumber") = r.serial();
    return kOk;
  }
  if (m == "ReadLoaderVersion") {
    // A loaderText fault replaces the bootloader number with its own text.
    S("LoaderVersion") = r.faults.loaderText ? *r.faults.loaderText : std::to_string(r.bootloader);
    return kOk;
  }
  if (m == "ReadSerialNumber") {
    // While set-up is pending, the serial number is withheld and the pending code is returned.
    if (r.setupCode) return r.setupCode;
    S("SerialNumber") = r.serial();
    return kOk;
  }
  if (m == "GetTableStruct") {
    const int t = I("TableNumber");
    // Tables are numbered from 1 and stored at index t-1. A table fault is checked only for a
    // number in range.
    if (t < 1 || t > static_cast<int>(r.tables.size())) return kBadTable;
    if (const TableFault *tf = r.FindTableFault(t)) return tf->code;
    const Table &tb = r.tables[static_cast<size_t>(t - 1)];
    S("TableName") = tb.name;
    I("RowNumber") = tb.rows;
    I("FieldNumber") = static_cast<int>(tb.fields.size());
    return kOk;
  }
  if (m == "ReadTable") return ReadTable(r);
  if (m == "WriteTable") {
    const int rc = WriteTable(r);
    changed = changed || rc == kOk;
    return rc;
  }
  if (m == "SetDFUMode") {
    if (r.faults.dfuRefused) return kDfuRefused;
    r.dfu = true;
    changed = true;
    return kOk;
  }
  if (m == "UpdateFirmware") {
    const int rc = StartXModem(r);
    changed = changed || rc == kOk;
    return rc;
  }

  // Set-up after an update; each step counts towards the register's request.
  int rc = kOk;
  // reset147 counts the kRepeat answers still due. With reset147 2, the first two ResetSettings
  // calls answer kRepeat and the third resets the tables.
  if (m == "ResetSettings") {
    if (r.faults.reset147 > 0) {
      --r.faults.reset147;
      changed = true;
      return kRepeat;
    }
    r.ResetTables();
    r.setupDone |= kStepReset;
  } else if (m == "SetDate") {
    const double d = D("Date");
    // Days from 1 up to, but not including, 2958466 are accepted, with the fraction dropped. NaN
    // fails both comparisons.
    if (!(d >= 1 && d < 2958466)) return kBadDate;
    r.pendingDate = static_cast<int>(std::floor(d));
    r.setupDone |= kStepDate;
  } else if (m == "ConfirmDate") {
    const double d = D("Date");
    // ConfirmDate needs a SetDate first with the same whole day. Success clears the pending date,
    // so a second ConfirmDate fails.
    if (!r.pendingDate || !(d >= 1 && d < 2958466) || static_cast<int>(std::floor(d)) != *r.pendingDate)
      return kDateNotConfirmed;
    r.clockDate = IsoDate(*r.pendingDate);
    r.pendingDate.reset();
    r.setupDone |= kStepConfirm;
  } else if (m == "SetTime") {
    const double t = D("Time");
    if (!(t >= 0) || !std::isfinite(t)) return kBadTime;
    // The fraction of the day becomes milliseconds. For t = 45000.5, that is 43200000 ms, which
    // reads "12:00:00". The modulo turns a fraction that rounds up to a full day into 00:00:00.
    const int ms = static_cast<int>(std::llround((t - std::floor(t)) * 86400000.0)) % 86400000;
    r.clockTime = QTime::fromMSecsSinceStartOfDay(ms).toString(QStringLiteral("HH:mm:ss")).toStdString();
    r.setupDone |= kStepTime;
  }
  // The pending set-up code clears once every step in kAllSteps has been done, in any order.
  if (r.setupCode && (r.setupDone & kAllSteps) == kAllSteps) r.setupCode = 0;
  // Only the four set-up methods reach this point, since every other known method returned above.
  changed = true;
  return rc;
}

int Device::ReadTable(Register &r) {
  const int t = I("TableNumber"), row = I("RowNumber"), f = I("FieldNumber");
  if (t < 1 || t > static_cast<int>(r.tables.size())) return kBadTable;
  const Table &tb = r.tables[static_cast<size_t>(t - 1)];
  if (row < 1 || row > tb.rows) return kBadRow;
  if (f < 1 || f > static_cast<int>(tb.fields.size())) return kBadField;
  // Reads need no password, but a password given must be one the register knows.
  if (const int pw = I("Password"); pw != 0) {
    bool known = false;
    if (r.tables.size() >= 2)
      for (int i = 1; i <= r.tables[1].rows && !known; ++i) known = r.tables[1].at(i, 1).i == pw;
    if (!known) return kBadPassword;
  }
  if (const CellFault *cf = r.FindCellFault(t, row, f, false)) return cf->code;
  const Field &fd = tb.fields[static_cast<size_t>(f - 1)];
  const Cell &c = tb.at(row, f);
  S("FieldName") = fd.name;
  I("FieldSize") = fd.size;
  I("FieldType") = fd.text ? 1 : 0;
  I("MINValueOfField") = static_cast<int>(fd.min);
  I("MAXValueOfField") = static_cast<int>(fd.max);
  // A text field gives integer 0 and its text. A number field gives its value as a 32-bit int and
  // as decimal text.
  I("ValueOfFieldInteger") = fd.text ? 0 : static_cast<int>(c.i);
  S("ValueOfFieldString") = fd.text ? c.s : std::to_string(c.i);
  return kOk;
}

int Device::WriteTable(Register &r) {
  const int t = I("TableNumber"), row = I("RowNumber"), f = I("FieldNumber");
  if (t < 1 || t > static_cast<int>(r.tables.size())) return kBadTable;
  Table &tb = r.tables[static_cast<size_t>(t - 1)];
  if (row < 1 || row > tb.rows) return kBadRow;
  if (f < 1 || f > static_cast<int>(tb.fields.size())) return kBadField;
  // Settings are changed by the system administrator only.
  if (r.tables.size() < 2 || I("Password") != r.tables[1].at(r.tables[1].rows, 1).i) return kBadPassword;
  const CellFault *cf = r.FindCellFault(t, row, f, true);
  // A plain cell fault answers its code before the read-only check. A keep fault passes that check
  // and then answers kOk without writing.
  if (cf && !cf->keep) return cf->code;
  const Field &fd = tb.fields[static_cast<size_t>(f - 1)];
  if (fd.readonly) return kReadOnly;
  if (cf) return kOk;  // taken, and the old value kept
  Cell &c = tb.at(row, f);
  if (fd.text) {
    const std::string &v = S("ValueOfFieldString");
    if (NarrowLength(v) > fd.size) return kTooLong;
    c.s = NarrowText(v);
  } else {
    std::int64_t v = I("ValueOfFieldInteger");
    // The property is 32 bits wide: an unsigned four-byte field comes and
    // goes as its bit pattern, as ReadTable gives it.
    if (v < 0 && v < fd.min && fd.max > INT32_MAX) v += std::int64_t{1} << 32;
    if (v < fd.min || v > fd.max) return kOutOfRange;
    c.i = v;
  }
  return kOk;
}

// Only method 1 is accepted. The duration is size*1000/xmodemSpeed ms, so 65536 bytes at speed
// 1024 take 64000 ms. An image that fails to read is stored as x.error, and the transfer still
// starts. The new transfer replaces any previous one.
int Device::StartXModem(Register &r) {
  if (I("UpdateFirmwareMethod") != 1) return kUnsupportedMethod;
  const QString path = QString::fromStdString(S("FileName"));
  const QFileInfo fi(path);
  if (path.isEmpty() || !fi.isFile() || !fi.isReadable()) return kNoFile;
  XModem x;
  x.running = true;
  x.startMs = NowMs();
  x.size = fi.size();
  x.durationMs = x.size * 1000 / std::max(1, r.xmodemSpeed);
  // The register checks the image once it has it all; until then it receives.
  try {
    x.image = ReadImage(path);
  } catch (const std::exception &e) {
    x.error = e.what();
  }
  x.message = "Загрузка ПО в ККТ: 0%";
  r.xmodem = x;
  return kOk;
}

// One text line per fault that is set. A method fault with a negative count shows as "(always)". A
// cell fault shows as keep, or as read, write or both with its code.
std::vector<std::string> DescribeFaults(const Faults &f) {
  std::vector<std::string> out;
  for (const auto &m : f.methods)
    out.push_back("method " + m.method + " -> " + std::to_string(m.code) +
                  (m.count < 0 ? " (always)" : " (" + std::to_string(m.count) + " left)"));
  for (const auto &c : f.cells)
    out.push_back("cell " + std::to_string(c.table) + " " + std::to_string(c.row) + " " + std::to_string(c.field) + " " +
                  (c.keep ? std::string("keep (a write answers 0, the value stays)")
                          : (c.read && c.write ? "both" : c.read ? "read" : "write") + std::string(" -> ") +
                                std::to_string(c.code)));
  for (const auto &t : f.tables)
    out.push_back("table " + std::to_string(t.table) + " GetTableStruct -> " + std::to_string(t.code));
  if (f.reset147) out.push_back("reset147 " + std::to_string(f.reset147));
  if (f.restartCode) out.push_back("restart-code " + std::to_string(f.restartCode));
  if (!f.restartSerial.empty()) out.push_back("restart-serial " + f.restartSerial);
  if (f.download) out.push_back("download" + (f.download->empty() ? std::string() : " \"" + *f.download + "\""));
  if (f.dfuRefused) out.push_back("dfu-refused");
  if (f.loaderText) out.push_back("loader-text \"" + *f.loaderText + "\"");
  if (f.mode) out.push_back("mode " + std::to_string(f.mode));
  if (f.dfuCut)
    out.push_back("dfu-cut " + std::to_string(f.dfuCut) + "%" +
                  (f.dfuCutTimes > 1 ? " x" + std::to_string(f.dfuCutTimes) : std::string()));
  if (f.unplug) out.push_back("unplug");
  if (f.dfuAccess) out.push_back("dfu-access");
  if (!f.usbStall.empty())
    out.push_back("usb-stall " + f.usbStall + (f.usbStallAfter ? " --after " + std::to_string(f.usbStallAfter) : std::string()));
  if (f.usbGone) out.push_back("usb-gone " + std::to_string(f.usbGone) + "%");
  if (!f.usbStatus.empty()) out.push_back("usb-status " + f.usbStatus);
  if (f.usbResetEarly) out.push_back("usb-reset-early");
  if (!f.usbStringStall.empty()) out.push_back("usb-string-stall " + f.usbStringStall);
  return out;
}

}  // namespace osim
