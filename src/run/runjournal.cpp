/*
 * Builds the update journal's records and writes them out. Each event method makes a JSON object
 * through Record, which adds the event name, device, serial and a model cut from the serial, then
 * adds its own fields and hands it to Write. Write appends it to the history and passes the stored
 * copy to the view, if one is set. Begin resets the journal for a new run. The first Identity call
 * opens the run, and End closes it once. Changes compares the first identity read with the last.
 */
#include "run/runjournal.h"

#include <QJsonArray>

#include "common/datetime.h"
#include "device/XmlDriverParams.h"
#include "device/portlock.h"
#include "device/untDriver.h"
#include "rules/fwplan.h"
#include "run/runview.h"
#include "state/history.h"

// Any exception leaves the remaining fields at their defaults, so a device that cannot be reached
// still yields a reference, possibly an empty one.
pending::TDeviceRef CurrentDeviceRef() {
  pending::TDeviceRef ref;
  try {
    TDriver *drv = Driver();
    ref.number = drv->LDNumber();
    const int keep = CurrentLDIndex;
    // The driver numbers logical devices from 1 and the index counts from 0. Device 3 is read at
    // index 2; a number of 0 or less reads index 0.
    CurrentLDIndex = ref.number > 0 ? ref.number - 1 : 0;
    try {
      ref.name = ReadLDName();
      // Only connection types 0 and 6 get a settings text; any other type leaves the connection
      // empty.
      switch (ReadLDConnectionType()) {
        case 0: ref.connection = LDComSettingsText(); break;
        case 6: ref.connection = LDTcpSettingsText(); break;
        default: break;
      }
    } catch (const std::exception &) {
      // The driver's settings are only a label here.
    }
    // Put back after the inner catch, so a failed name or settings read still leaves the driver on
    // its former index.
    CurrentLDIndex = keep;
    ref.port = ActiveDevicePort();
  } catch (const std::exception &) {
  }
  return ref;
}

QJsonObject IdentityJson(const TECRFwInfo &id) {
  // A date of 0 or less is written as an empty string rather than converted.
  return {{QStringLiteral("firmware"), id.firmware},
          {QStringLiteral("build"), id.build},
          {QStringLiteral("date"), id.date > 0 ? datetime::ToDate(id.date).toString(Qt::ISODate)
                                               : QString()},
          {QStringLiteral("bootloader"), id.bootloader}};
}

QJsonObject CellJson(const TCellNotRestored &cell) {
  return {{QStringLiteral("table"), cell.table},
          {QStringLiteral("row"), cell.row},
          {QStringLiteral("field"), cell.field},
          {QStringLiteral("name"), cell.name},
          {QStringLiteral("answer"), cell.answer}};
}

QString RunEndWord(TRunEnd end) {
  switch (end) {
    case TRunEnd::None: return QStringLiteral("none");
    case TRunEnd::Latest: return QStringLiteral("latest");
    case TRunEnd::NotUpdated: return QStringLiteral("not updated");
    case TRunEnd::NoLink: return QStringLiteral("no link");
    case TRunEnd::NotChosen: return QStringLiteral("not chosen");
    case TRunEnd::Busy: return QStringLiteral("busy");
    case TRunEnd::Refused: return QStringLiteral("refused");
    case TRunEnd::Error: return QStringLiteral("error");
    case TRunEnd::Stopped: return QStringLiteral("stopped");
  }
  return QString();
}

void TRunJournal::Begin(const pending::TDeviceRef &device) {
  run::TView *view = FView;
  const TRunResult *result = FResult;
  const TFWRules *rules = FRules;
  *this = TRunJournal();
  FView = view;
  FResult = result;
  FRules = rules;
  FDevice = device;
  // Runs on this port that a killed program left open are closed first:
  // the port's lock is held, so none of them is still going.
  for (const QJsonObject &closed : history::CloseInterrupted(device.port))
    if (FView) FView->Record(closed);
}

// The model is characters 6 to 9 of the serial; a shorter serial gives a shorter or empty model.
QJsonObject TRunJournal::Record(const char *event) const {
  return {{QStringLiteral("event"), QString::fromLatin1(event)},
          {QStringLiteral("device"), FDevice.ToJson()},
          {QStringLiteral("serial"), FSerial},
          {QStringLiteral("model"), FSerial.mid(6, 4)}};
}

void TRunJournal::Write(const QJsonObject &r) {
  // The view gets the record as the history returned it, not the one passed in.
  const QJsonObject written = history::Append(r);
  if (FView) FView->Record(written);
}

void TRunJournal::Identity(const QString &serial, const TECRFwInfo &id) {
  // The last identity follows every pass. The serial and first identity are taken only once, so
  // Changes always compares against the run's start.
  FLast = id;
  if (FStarted) return;
  FSerial = serial;
  FFirst = id;
  FStarted = true;
  QJsonObject r = Record("run-start");
  r.insert(QStringLiteral("identity"), IdentityJson(id));
  Write(r);
}

void TRunJournal::Pass(const TFWRule &rule, const QString &image, const QString &method) {
  QJsonObject r = Record("pass");
  r.insert(QStringLiteral("level"), rule.level);
  // The heading of the rule's description.
  r.insert(QStringLiteral("title"), rule.info.section(QLatin1Char('\n'), 0, 0).trimmed());
  r.insert(QStringLiteral("file"), rule.filename);
  r.insert(QStringLiteral("sha256"), pending::FileSha256(image));
  r.insert(QStringLiteral("method"), method);
  Write(r);
}

void TRunJournal::TransferStart(const TFWRule &rule, const QString &image, const QString &sha256) {
  FTransferOpen = true;
  FTransferAttempts = 0;
  QJsonObject r = Record("transfer-start");
  r.insert(QStringLiteral("level"), rule.level);
  r.insert(QStringLiteral("file"), rule.filename);
  r.insert(QStringLiteral("image"), image);
  r.insert(QStringLiteral("sha256"), sha256);
  Write(r);
}

void TRunJournal::TransferEnd(bool done, const QString &verdict, int attempt, int exit) {
  // A failed end leaves the transfer open. The attempt count tells End whether a download was ever
  // tried.
  FTransferOpen = !done;
  FTransferAttempts = attempt;
  QJsonObject r = Record("transfer-end");
  r.insert(QStringLiteral("result"), done ? QStringLiteral("done") : QStringLiteral("failed"));
  r.insert(QStringLiteral("verdict"), verdict);
  if (exit >= 0) r.insert(QStringLiteral("exit"), exit);
  r.insert(QStringLiteral("attempt"), attempt);
  Write(r);
}

void TRunJournal::TransferAfterFailure(const QString &state) {
  QJsonObject r = Record("transfer-check");
  r.insert(QStringLiteral("result"), state);
  Write(r);
}

void TRunJournal::Setup(bool asked, bool ok, int code) {
  QJsonObject r = Record("setup");
  r.insert(QStringLiteral("asked"), asked);
  // When nothing was asked, "not asked" is written whatever ok says. A code of 0 is left out.
  r.insert(QStringLiteral("result"), !asked ? QStringLiteral("not asked") : ok ? QStringLiteral("done")
                                                                                : QStringLiteral("failed"));
  if (code) r.insert(QStringLiteral("code"), code);
  Write(r);
}

void TRunJournal::NoteCopyNotTaken(const QString &reason) {
  QJsonObject r = Record("tables");
  r.insert(QStringLiteral("copy"), false);
  r.insert(QStringLiteral("reason"), QStringLiteral("копия настроек не снималась: ") + reason);
  Write(r);
}

void TRunJournal::Tables(bool restored, const QList<TCellNotRestored> &cells) {
  QJsonObject r = Record("tables");
  // No count when this run took no snapshot (a recovery, a later pass).
  if (FSaved >= 0) r.insert(QStringLiteral("saved"), FSaved);
  r.insert(QStringLiteral("verified"), FVerified);
  // "restored" is true only when the caller says so and no cell is listed as not restored.
  r.insert(QStringLiteral("restored"), restored && cells.isEmpty());
  if (!cells.isEmpty()) {
    QJsonArray list;
    for (const TCellNotRestored &c : cells) list.append(CellJson(c));
    r.insert(QStringLiteral("not_restored"), list);
  }
  Write(r);
}

void TRunJournal::Recovery(const QString &serial, const QString &kind, const QString &answer,
                           const QString &result) {
  // A recovery adopts its serial as the run's only when none is known yet. The record itself
  // always names the recovered register, overriding the serial and model Record put in.
  if (FSerial.isEmpty()) FSerial = serial;
  QJsonObject r = Record("recovery");
  r.insert(QStringLiteral("serial"), serial);
  r.insert(QStringLiteral("model"), serial.mid(6, 4));
  r.insert(QStringLiteral("kind"), kind);
  r.insert(QStringLiteral("answer"), answer);
  if (!result.isEmpty()) r.insert(QStringLiteral("result"), result);
  Write(r);
}

void TRunJournal::End(const QString &result, const QString &message, const QString &cause) {
  // Nothing is written twice. A run that never read an identity and knows no serial has nothing to
  // name.
  if (FEnded || (!FStarted && FSerial.isEmpty())) return;
  FEnded = true;
  // A transfer that never got as far as its download (the register refused
  // DFU mode, the tool was missing) ends with the run, and says why.
  if (FTransferOpen && FTransferAttempts == 0) {
    // The cause is preferred over the message, and only its last line is kept. For example, "x\ny"
    // gives "y", and text without a line break is kept whole.
    const QString why = cause.isEmpty() ? message : cause;
    TransferEnd(false, why.section(QLatin1Char('\n'), -1), 0);
  }
  QJsonObject r = Record("run-end");
  r.insert(QStringLiteral("result"), result);
  r.insert(QStringLiteral("message"), message);
  if (!cause.isEmpty()) r.insert(QStringLiteral("cause"), cause);
  if (FResult) r.insert(QStringLiteral("end"), RunEndWord(FResult->end));
  // What the run said on its way without stopping for it.
  if (FResult && !FResult->notes.isEmpty())
    r.insert(QStringLiteral("notes"), QJsonArray::fromStringList(FResult->notes));
  if (FStarted) {
    r.insert(QStringLiteral("identity"), IdentityJson(FLast));
    // Where the package's rules lead this register, for the monitoring to
    // tell a register behind from one on the newest firmware. Not known with
    // an unreadable boot-loader.
    if (FRules && !FRules->isEmpty() && FLast.bootloader != -1) {
      const TPlan plan = PlanPasses(FLast, *FRules);
      const TECRFwInfo newest = plan.passes.isEmpty() ? FLast : plan.passes.last().identity;
      if (plan.stop != TPlanStop::NoLoader) r.insert(QStringLiteral("newest"), IdentityJson(newest));
    }
  }
  Write(r);
}

QString TRunJournal::Changes() const {
  if (!FStarted) return QString();
  QStringList parts;
  // A boot-loader change is named only when the last reading is not -1, so an unreadable
  // boot-loader never shows as a change.
  if (FFirst.bootloader != FLast.bootloader && FLast.bootloader != -1)
    parts << QStringLiteral("Загрузчик %1 → %2").arg(FFirst.bootloader).arg(FLast.bootloader);
  // A firmware change hides a build change. The same firmware A.4 going from build 10 to build 12
  // gives "ПО A.4 (сборка 10) → A.4 (сборка 12)".
  if (FFirst.firmware != FLast.firmware)
    parts << QStringLiteral("ПО %1 → %2").arg(FFirst.firmware, FLast.firmware);
  else if (FFirst.build != FLast.build)
    parts << QStringLiteral("ПО %1 (сборка %2) → %1 (сборка %3)").arg(FFirst.firmware).arg(FFirst.build).arg(FLast.build);
  return parts.join(QStringLiteral(", "));
}
