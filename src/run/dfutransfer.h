#pragma once
// One DFU write, the same for a run's transfer and for the recovery of an
// interrupted one: the flashing wait, the listing, the aim at the register's
// own device, the command line its boot-loader kind needs, the tool's run
// and its verdict, the reboot wait.
#include <QString>
#include <functional>

#include "run/dfulisting.h"
#include "state/pending.h"

class TPortLock;

namespace dfutransfer {

struct TStep {
  QString tool;
  QString image;
  int level = 2;  // the rule's level: how long the reboot takes
  dfulisting::TAimRequest request;
  // A run's transfer: the listing just before the switch; the step waits for
  // the register's device to show up. Null for a recovery: it is there.
  const dfulisting::TListing *before = nullptr;
  // Held from before the switch; released once the device is found.
  TPortLock *switchLock = nullptr;
  // The record of the transfer: where the device showed up is kept in it.
  pending::TPending *kept = nullptr;
  // After the flashing wait: the file that is missing for the download
  // ("File: … not found."), empty when all are there.
  std::function<QString()> missing;
};

enum class TEnd {
  NotWritten,  // nothing was written: the register waits in its boot-loader
  Failed,      // the tool reported a failed write (said to the operator)
  Written,     // the tool reported the write done
};

}  // namespace dfutransfer
