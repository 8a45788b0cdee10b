#pragma once
// A DFU transfer under way, kept outside the working folder (which goes when
// the program ends): $XDG_STATE_HOME/Korvalis/Tavelin/pending/<serial>/ holds
// the image about to be sent and what it is for. A register left in its
// boot-loader, or half set up, is finished from it on the next connect.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "rules/fwrules.h"

namespace pending {

// The logical device a register was reached through.
struct TDeviceRef {
  int number = 0;
  QString name;
  int port = 0;        // the serial port's number; 0 when not a local serial port
  QString connection;  // the connection as the driver's settings give it, "COM:2 115200 бит/с"
  QJsonObject ToJson() const;
  static TDeviceRef FromJson(const QJsonObject &o);
};

// A device in DFU mode on the USB bus, as dfu-util's listing names it.
struct TDfuDevice {
  QString path;
  int devnum = 0;
};

// How far the transfer got before it was cut.
enum class TStage {
  Prepared,   // the image is kept; the register is not switched yet
  Switching,  // the register is about to be told to enter DFU mode (it may be in it)
  Switched,   // the register was told to enter DFU mode: its firmware is at stake
  SetUp,      // the transfer is over and this program set the register up (its tables reset)
  Done,       // the pass is over and nothing is left to finish; the run goes on
};

struct TPending {
  QString serial;
  QString model;
  TDeviceRef device;
  TFWRule rule;
  QString sha256;  // of the image
  TStage stage = TStage::Prepared;
  // Where the register's device in DFU mode showed up on the USB bus when it
  // was switched ("1-1.2"); empty until known.
  QString dfuPath;
  // The register's own USB port, read before the switch from its serial
  // port's place on the bus: its device in DFU mode appears there. Empty
  // when not known.
  QString usbPath;
  // The devices already in DFU mode just before the switch: other registers',
  // never taken for this one.
  QList<TDfuDevice> dfuBefore;
  // The run and its pass the record belongs to, and the register's identity
  // when that pass began (bootloader -1: not known, an older record).
  QString run;
  int pass = 0;
  TECRFwInfo from{QString(), 0, -1, 0};
  QString folder;  // with a trailing separator
  QString image() const;  // the kept image's path
};

QString PendingRoot();  // with a trailing separator
// A serial number the register may report: not empty, at most 64
// characters. Its folder is privatefile::FolderName of it.
bool SafeSerial(const QString &serial);

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
QString FileSha256(const QString &path);

// Copies the image and writes the record (files 0600, folders 0700). Throws
// Exception with a message when that is not possible: without it an
// interrupted transfer could not be finished. The register's folder is kept
// from one pass of a run to the next: its record is rewritten, never removed
// and made again, so that no earlier record can come back after a power cut.
TPending Keep(const QString &serial, const QString &model, const TDeviceRef &device, const TFWRule &rule,
              const QString &imagePath, const QString &run = QString(), int pass = 0,
              const TECRFwInfo &from = TECRFwInfo{QString(), 0, -1, 0});
// Rewrites the record with that stage, whole and on disk before it returns;
// throws Exception when it cannot be written.
void SetStage(TPending &p, TStage stage);
void SetDfuPath(TPending &p, const QString &path);
// The register now reports an identity the record's pass cannot have left:
// a later pass changed it since, so the record is older than the register.
// False when the record does not say where its pass began.
bool OlderThan(const TPending &p, const TECRFwInfo &now);
// Every kept transfer, the newest first. unreadable, when given, gets the
// record file of each folder whose record is cut or damaged.
QList<TPending> All(QStringList *unreadable = nullptr);
// The pending transfer of a logical device, if any (the newest when several).
std::optional<TPending> FindForDevice(const TDeviceRef &device);
std::optional<TPending> FindForSerial(const QString &serial);
// Removes the folder of the transfer and syncs the folder that held it.
void Remove(const TPending &p);
// Removes the folder of that serial when it holds no record: a program killed
// while keeping an image leaves one, and its register was never switched.
void RemoveUnrecorded(const QString &serial);
// The kept image is still the one that was kept.
bool ImageIntact(const TPending &p);

QJsonObject RuleToJson(const TFWRule &rule);
TFWRule RuleFromJson(const QJsonObject &o);

}  // namespace pending
