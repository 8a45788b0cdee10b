#pragma once
// The boot-loader kinds a register's DFU device may be, each with what
// dfu-util must be told to write its firmware and how its outcome is read.
//
// A plain DFU 1.1 boot-loader takes the image from the start of its one
// memory; "-D image" is all it needs. A DfuSe boot-loader (ST's extension,
// DFU 1.1a) names its memories in its alt settings with their layout
// ("@Internal Flash  /0x08000000/064*0002Kg") and takes a raw image only at
// an address given with -s; ":leave" makes it start the new firmware.
// dfu-util's "ver=" is the device's release, not its DFU version, so the
// kind is told from the alt names, in one place (Pick).
#include <QString>
#include <QStringList>
#include <memory>

#include "run/dfulisting.h"

namespace dfukind {

// What tavelin.conf may say for a boot-loader that names its memories
// otherwise ("dfu-kind", "dfu-alt", "dfu-address").
struct TSettings {
  QString kind;     // "dfu", "dfuse" or empty: told from the listing
  QString alt;      // an alt setting, by number or name
  QString address;  // the start address of the firmware, "0x08000000"
};

// What the tool's run came to.
struct TOutcome {
  bool done = false;
  int exitCode = -1;
  QString errorLine;  // its last error, never its banner; empty when none
};

class TBootLoaderKind {
 public:
  virtual ~TBootLoaderKind() = default;
  // "dfu" or "dfuse", for the log and the history.
  virtual QString Name() const = 0;
  // The arguments that aim the download at the device's firmware memory,
  // before "-D image"; false with the reason when none can be named.
  virtual bool TargetArgs(const dfulisting::TDevice &device, const TSettings &settings, QStringList &args,
                          QString &refusal) const = 0;
  // A write is done when the tool ends with 0 and says so ("Done!"): it also
  // prints "Download done." on writes that then fail.
  TOutcome Judge(int exitCode, const QString &output) const;
};

// The kind of device: settings.kind when given ("dfu"/"dfuse"), else DfuSe
// when an alt setting names its memory layout, else plain DFU. Null with
// *refusal when settings.kind is neither.
std::unique_ptr<TBootLoaderKind> Pick(const dfulisting::TDevice &device, const TSettings &settings,
                                      QString *refusal = nullptr);

// The tool's last error line: the last "dfu-util: …" line that is not one of
// its warnings about the file's suffix, else the last line it printed that
// is not a progress bar. Empty for an empty output.
QString LastErrorLine(const QString &output);

// The settings as tavelin.conf gives them.
TSettings MachineSettings();

}  // namespace dfukind
