#pragma once
// What the transfer and the recovery of an interrupted one share: the DFU
// tool's name, the prescribed waits, and the guards that end a window of the
// view on every way out of a step.
#include "run/runview.h"

namespace transfer {

inline constexpr char kDfuTool[] = "dfu-util-static.exe";
inline constexpr int kFlashingWaitMs = 3000;
inline constexpr int kRebootWaitBootLoaderMs = 15000;
inline constexpr int kRebootWaitFirmwareMs = 30000;
// After the flashing wait, the listing is taken again every kFindDeviceStepMs
// until the switched register's device shows up, for at most kFindDeviceMs.
inline constexpr int kFindDeviceStepMs = 500;
inline constexpr int kFindDeviceMs = 10000;
// How long a run waits for others to finish switching their registers: each
// holds the lock for a few seconds, and a bench switches up to 16 at once.
inline constexpr int kSwitchLockWaitMs = 180000;

struct WaitWindow {
  run::TView &view;
  ~WaitWindow() { view.WaitEnd(); }
};
struct StepWindow {
  run::TView &view;
  ~StepWindow() { view.StepEnd(); }
};

}  // namespace transfer
