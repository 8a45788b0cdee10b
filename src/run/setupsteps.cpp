// The steps after a transfer's reboot: the serial check with the set-up the
// register asks for.
#include "common/datetime.h"
#include "common/waits.h"
#include "device/untDriver.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"
#include "tables/tablesfunc.h"
#include "tables/tablesutils.h"

using namespace transfer;

bool TUpdateRun::SetUpAfterReboot(QString &serial, bool *setUpAnew, pending::TPending *kept) {
  TDriver *drv = Driver();
  StepWindow hide{*FView};
  serial.clear();
  const int rc = drv->ReadSerialNumber();
  if (rc == 0) {
    serial = drv->SerialNumber();
    FJournal.Setup(false, true, 0);
    return true;
  }
  if (rc != 116 && rc != 120 && rc != 121) {
    FJournal.Setup(false, false, rc);
    return true;  // no answer: the serial check fails on the empty serial
  }
  FView->StepBegin(QStringLiteral("Настройка"));
  auto fail = [&](int code) {
    FJournal.Setup(true, false, code);
    // A register left asking for its set-up takes no sale: said in the
    // closing box, which claims no success (the run does not wait on a box
    // that asks nothing).
    const QString text = QStringLiteral("Не удалось настроить ККТ после загрузки прошивки (код %1): %2")
                             .arg(code)
                             .arg(drv->ResultCodeDescription());
    FResult.settingsReasons << text;
    FResult.warnings << text;
    FResult.failed = true;
    return false;
  };
  // Marked before the reset: a program killed from here on leaves a register
  // with reset tables, and the next one restores them without asking.
  if (kept && kept->stage != pending::TStage::SetUp) pending::SetStage(*kept, pending::TStage::SetUp);
  int r = drv->ResetSettings();
  if (r == 147) r = drv->ResetSettings();
  if (r != 0) return fail(r);
  FAtDefaults = true;
  // Reset: the administrator's password is the maker's again, for the
  // driver's calls that name none as well.
  SetTablesPassword(kSysAdminPassword);
  drv->setPassword(kSysAdminPassword);
  const QDateTime now = waits::Now();
  drv->setDate(datetime::FromDate(now.date()));
  if ((r = drv->SetDate()) != 0) return fail(r);
  drv->setDate(datetime::FromDate(now.date()));
  if ((r = drv->ConfirmDate()) != 0) return fail(r);
  drv->setTime(datetime::TimeOfDay(waits::Now().time()));
  if ((r = drv->SetTime()) != 0) return fail(r);
  if ((r = drv->ReadSerialNumber()) != 0) return fail(r);
  serial = drv->SerialNumber();
  if (setUpAnew) *setUpAnew = true;
  FJournal.Setup(true, true, rc);
  return true;
}
