// libusb-1.0.so.0 for the simulated registers: the USB bus as a program that
// uses libusb (dfu-util) sees it, made from the register state. Every
// register file is a device on bus 1 at port path "1-<port>": in DFU mode its
// boot-loader (0483:df11), in normal operation its serial port with a DFU
// runtime interface (0483:5740). Requests reach the boot-loader through
// libusb_control_transfer: string descriptors, and the DFU requests, which
// write the register's flash; when the boot-loader leaves (or manifests) a
// complete image, the register runs it.
//
// Only the calls dfu-util makes are here. The state of a request in flight
// (DFU state, address pointer, the download's progress) lives in the open
// handle; what must outlast the process (the register, its faults, its
// flash) goes through the locked state files.
#include <libusb-1.0/libusb.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/flash.h"
#include "sim/model/image.h"
#include "sim/model/store.h"

#define SEAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The DFU class requests and states (DFU 1.1, chapter 6).
enum : uint8_t { kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6 };
enum : uint8_t {
  kAppIdle = 0,
  kDfuIdle = 2,
  kDnloadSync = 3,
  kDnBusy = 4,
  kDnloadIdle = 5,
  kManifestSync = 6,
  kManifest = 7,
  kDfuError = 10,
};
enum : uint8_t {
  kOk = 0x00,
  kErrWrite = 0x03,
  kErrErase = 0x04,
  kErrAddress = 0x08,
  kErrNotDone = 0x09,
  kErrFirmware = 0x0a,
  kErrStalledPkt = 0x0f,
};

constexpr uint16_t kVendor = 0x0483;
constexpr uint16_t kDfuProduct = 0xdf11;
constexpr uint16_t kRuntimeProduct = 0x5740;
constexpr uint16_t kTransferSize = 2048;
// The flash at its DfuSe address, and the option bytes (alt setting 1).
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kOptionBase = 0x1FFFF800;
constexpr uint32_t kOptionSize = 16;
constexpr uint8_t kRuntimeInterface = 2;

const char *const kDfuseAlts[] = {"@Internal Flash  /0x08000000/064*0002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
const char kDfuAlt[] = "Flash";
const char kWrongAltLog[] = "option-bytes-written.log";

// String descriptor indexes.
enum : uint8_t { kStrMaker = 1, kStrProduct = 2, kStrSerial = 3, kStrAlt0 = 4 };

// Re-enumerated on the switch: the boot-loader has a device number of its own.
uint8_t DevNum(int port, bool dfu) { return static_cast<uint8_t>(2 * port + (dfu ? 4 : 3)); }

int PollTimeout() { return osim::Store::Fast() ? 0 : 5; }

const char *RequestName(uint8_t r) {
  static const char *const names[] = {"detach", "dnload", "upload", "getstatus", "clrstatus", "getstate", "abort"};
  return r < 7 ? names[r] : "";
}

}  // namespace

struct libusb_context {
  std::unique_ptr<osim::Store> store;
  // Requests of each kind made in this process, for the stall fault.
  std::map<std::string, int> requests;
};

struct libusb_device {
  libusb_context *ctx = nullptr;
  int refs = 1;
  int port = 0;
  bool dfu = false;
  bool dfuse = true;
  bool serial = true;  // has a USB serial number
  std::string serialText;
  bool access = true;
};

struct libusb_device_handle {
  libusb_device *dev = nullptr;
  int alt = 0;
  // The boot-loader's side of the request in flight.
  uint8_t state = kDfuIdle;
  uint8_t status = kOk;
  uint8_t afterState = kDnloadIdle;  // where dfuDNBUSY ends
  uint8_t afterStatus = kOk;
  uint32_t address = kFlashBase;     // DfuSe address pointer
  std::int64_t nextOffset = 0;       // plain DFU: where the next block goes
  std::int64_t sessionBytes = 0;     // bytes taken in this download
  std::int64_t imageSize = osim::kDefaultImageSize;  // as the first block's header says
  bool flashTouched = false;
  bool optionRecorded = false;
  QByteArray pending;                // the DNLOAD to carry out on the next GETSTATUS
  uint16_t pendingBlock = 0;
  bool leaving = false;              // the next GETSTATUS is the boot-loader's last
  bool gone = false;                 // off the bus: every request fails
};

namespace {

osim::Store &StoreOf(libusb_device *dev) { return *dev->ctx->store; }

// Runs fn on the register behind an open device while it is the same device
// on the bus (present, in the mode it was found in). False when it is not.
bool OnRegister(libusb_device_handle *h, const std::function<bool(osim::Register &)> &fn) {
  if (h->gone) return false;
  bool present = false;
  try {
    StoreOf(h->dev).Update(h->dev->port, [&](osim::Register &r) {
      present = !r.faults.unplug && r.dfu == h->dev->dfu;
      if (!present) return false;
      return fn(r);
    });
  } catch (const std::exception &) {
    present = false;
  }
  if (!present) h->gone = true;
  return present;
}

// The functional descriptor (DFU 1.1, 4.1.3).
std::vector<unsigned char> FunctionalDescriptor(bool dfuMode, bool dfuse) {
  // Boot-loader: it can download. A plain DFU boot-loader is
  // manifestation-tolerant: after manifestation it answers the last
  // GETSTATUS (dfuIDLE), which dfu-util reads before it reports success, and
  // then starts the new software on its own; a device that is not goes to
  // dfuMANIFEST-WAIT-RESET and answers nothing, and dfu-util takes that for a
  // failure. DfuSe leaves on its own command instead. The runtime interface
  // does not detach by itself: the host resets it.
  const uint8_t attributes = !dfuMode ? 0x01 : dfuse ? 0x01 : 0x05;
  const uint16_t version = dfuse ? 0x011a : 0x0110;
  return {9, 0x21, attributes, 0xff, 0x00, kTransferSize & 0xff, kTransferSize >> 8,
          static_cast<unsigned char>(version & 0xff), static_cast<unsigned char>(version >> 8)};
}

std::string StringOf(const libusb_device *dev, uint8_t index, bool *found) {
  *found = true;
  switch (index) {
    case kStrMaker: return "STMicroelectronics";
    case kStrProduct: return dev->dfu ? "STM32  BOOTLOADER" : "Ostrel fiscal register";
    case kStrSerial:
      if (dev->serial) return dev->serialText;
      break;
    default:
      if (dev->dfu && index >= kStrAlt0) {
        const int alt = index - kStrAlt0;
        if (!dev->dfuse && alt == 0) return kDfuAlt;
        if (dev->dfuse && alt < 2) return kDfuseAlts[alt];
      }
  }
  *found = false;
  return {};
}

int NumAlts(const libusb_device *dev) { return dev->dfu && dev->dfuse ? 2 : 1; }

void FreeConfig(libusb_config_descriptor *c) {
  if (!c) return;
  for (int i = 0; i < c->bNumInterfaces; ++i) {
    const libusb_interface &itf = c->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) delete[] itf.altsetting[a].extra;
    delete[] itf.altsetting;
  }
  delete[] c->interface;
  delete c;
}

void FillInterface(libusb_interface_descriptor &d, uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub,
                   uint8_t proto, uint8_t name, const std::vector<unsigned char> &extra) {
  std::memset(&d, 0, sizeof d);
  d.bLength = LIBUSB_DT_INTERFACE_SIZE;
  d.bDescriptorType = LIBUSB_DT_INTERFACE;
  d.bInterfaceNumber = number;
  d.bAlternateSetting = alt;
  d.bInterfaceClass = cls;
  d.bInterfaceSubClass = sub;
  d.bInterfaceProtocol = proto;
  d.iInterface = name;
  if (!extra.empty()) {
    auto *bytes = new unsigned char[extra.size()];
    std::memcpy(bytes, extra.data(), extra.size());
    d.extra = bytes;
    d.extra_length = static_cast<int>(extra.size());
  }
}

// A write into the option bytes: on a real register that ruins it; here it is
// recorded in the register and in the state folder, where the tests look.
void RecordOptionBytes(libusb_device_handle *h, osim::Register &r) {
  // The file dfu-util was given, for the record.
  std::string file;
  QFile cmd(QStringLiteral("/proc/self/cmdline"));
  if (cmd.open(QIODevice::ReadOnly)) {
    const QList<QByteArray> args = cmd.readAll().split('\0');
    for (qsizetype i = 0; i < args.size(); ++i) {
      const QByteArray &a = args[i];
      if ((a == "-D" || a == "--download") && i + 1 < args.size()) file = args[i + 1].toStdString();
      else if (a.startsWith("--download=")) file = a.mid(11).toStdString();
      else if (a.startsWith("-D") && a.size() > 2) file = a.mid(2).toStdString();
    }
  }
  char where[64];
  std::snprintf(where, sizeof where, "0x%08X", h->address);
  const std::string entry = (file.empty() ? std::string("?") : file) + " (alt 1 at " + where + ")";
  r.optionBytesWrites.push_back(entry);
  QFile log(StoreOf(h->dev).dir() + QLatin1Char('/') + QLatin1String(kWrongAltLog));
  if (log.open(QIODevice::Append))
    log.write(QStringLiteral("port %1: alt 1 (option bytes) written with %2\n")
                  .arg(h->dev->port)
                  .arg(QString::fromStdString(entry))
                  .toUtf8());
}

// An error status for this step when the fault asks for one (used up then).
bool TakeStatusFault(osim::Register &r, const char *step) {
  if (r.faults.usbStatus != step) return false;
  r.faults.usbStatus.clear();
  return true;
}

// The flash changes: the software the register had is gone until a complete
// image runs.
bool TouchFlash(libusb_device_handle *h, osim::Register &r) {
  h->flashTouched = true;
  if (r.cut) return false;
  r.cut = true;
  return true;
}

// Carries out the DNLOAD taken before (on the GETSTATUS that follows it):
// the state dfuDNBUSY ends in.
void Execute(libusb_device_handle *h) {
  const QByteArray cmd = h->pending;
  const uint16_t block = h->pendingBlock;
  h->pending.clear();
  uint8_t status = kOk;
  const bool present = OnRegister(h, [&](osim::Register &r) {
    bool changed = false;
    osim::Flash flash(StoreOf(h->dev).FlashPath(h->dev->port));
    const bool optionBytes = h->dev->dfuse && h->alt == 1;
    if (h->dev->dfuse && block == 0) {
      // A command: set the address pointer, erase a page, erase all.
      const uint8_t op = static_cast<uint8_t>(cmd[0]);
      uint32_t addr = 0;
      if (cmd.size() == 5)
        for (int i = 4; i >= 1; --i) addr = (addr << 8) | static_cast<uint8_t>(cmd[i]);
      const bool inRange = optionBytes ? addr >= kOptionBase && addr < kOptionBase + kOptionSize
                                       : addr >= kFlashBase && addr < kFlashBase + osim::kFlashSize;
      if (op == 0x21) {
        if (TakeStatusFault(r, "address")) {
          status = kErrAddress;
          return true;
        }
        if (!inRange) status = kErrAddress;
        else h->address = addr;
        return false;
      }
      // 0x41: erase; the option bytes are not erased page by page.
      if (TakeStatusFault(r, "erase")) {
        status = kErrErase;
        return true;
      }
      if (optionBytes || (cmd.size() == 5 && !inRange)) {
        status = optionBytes ? kErrErase : kErrAddress;
        return false;
      }
      if (cmd.size() == 1) {
        flash.Erase(0, osim::kFlashSize);
      } else {
        const std::int64_t page = (addr - kFlashBase) / osim::kFlashPage * osim::kFlashPage;
        flash.Erase(page, osim::kFlashPage);
      }
      return TouchFlash(h, r) || changed;
    }
    // Data: DfuSe at the address pointer plus whole blocks, plain DFU after
    // the block before.
    std::int64_t offset = 0;
    if (h->dev->dfuse) {
      const std::int64_t at = static_cast<std::int64_t>(h->address) + std::int64_t(block - 2) * kTransferSize;
      if (optionBytes) {
        if (at < kOptionBase || at >= kOptionBase + kOptionSize) {
          status = kErrAddress;
          return false;
        }
        if (TakeStatusFault(r, "write")) {
          status = kErrWrite;
          return true;
        }
        if (h->optionRecorded) return false;
        h->optionRecorded = true;
        RecordOptionBytes(h, r);
        return true;
      }
      offset = at - kFlashBase;
    } else {
      if (h->nextOffset == 0) {
        // The first block: the boot-loader erases the flash first.
        if (TakeStatusFault(r, "erase")) {
          status = kErrErase;
          return true;
        }
        flash.Erase(0, osim::kFlashSize);
        changed = TouchFlash(h, r);
      }
      offset = h->nextOffset;
    }
    if (!h->dev->dfuse && TakeStatusFault(r, "address")) {
      status = kErrAddress;
      return true;
    }
    if (offset < 0 || offset + cmd.size() > osim::kFlashSize) {
      status = kErrAddress;
      return changed;
    }
    if (TakeStatusFault(r, "write")) {
      status = kErrWrite;
      return true;
    }
    flash.Write(offset, cmd.constData(), cmd.size());
    h->nextOffset = offset + cmd.size();
    return TouchFlash(h, r) || changed;
  });
  if (!present) return;
  h->afterState = status == kOk ? kDnloadIdle : kDfuError;
  h->afterStatus = status;
}

// The end of a download: the boot-loader checks what the flash holds and
// the register runs it (or, when nothing was written, the software it has).
// False (with the status) when it cannot.
bool Finish(libusb_device_handle *h, uint8_t *status) {
  bool ran = false, resetEarly = false;
  *status = kErrNotDone;
  const bool present = OnRegister(h, [&](osim::Register &r) {
    osim::Flash flash(StoreOf(h->dev).FlashPath(h->dev->port));
    const std::optional<osim::Image> img = flash.CompleteImage();
    if (img && !flash.applied()) {
      if (r.Install(*img)) {
        *status = kErrFirmware;
        return true;  // a refusal uses up its fault
      }
      flash.setApplied(true);
    } else if (!r.cut) {
      r.Restart();
    } else {
      return false;  // no valid software: it stays in its boot-loader
    }
    ran = true;
    if (r.faults.usbResetEarly) {
      r.faults.usbResetEarly = false;
      resetEarly = true;
    }
    return true;
  });
  if (!present || !ran) return false;
  // The register has left its boot-loader: it answers the last status, or,
  // reset too early, nothing more.
  h->leaving = !resetEarly;
  h->gone = resetEarly;
  return true;
}

int Stall(libusb_device_handle *h) {
  if (h->dev->dfu) {
    h->state = kDfuError;
    h->status = kErrStalledPkt;
  }
  return LIBUSB_ERROR_PIPE;
}

// The download stops at the fault's percent: the cut (power) or the cable.
// Takes the part before that point; true when the device went off the bus.
bool CutHere(libusb_device_handle *h, const QByteArray &data, uint16_t block) {
  bool cut = false;
  std::int64_t keep = 0;
  const bool present = OnRegister(h, [&](osim::Register &r) {
    const int percent = r.faults.dfuCut > 0 ? r.faults.dfuCut : r.faults.usbGone;
    if (percent <= 0) return false;
    const std::int64_t at = h->imageSize * percent / 100;
    if (h->sessionBytes + data.size() < at) return false;
    cut = true;
    keep = std::max<std::int64_t>(0, at - h->sessionBytes);
    if (r.faults.dfuCut > 0) {
      if (r.faults.dfuCutTimes > 1) {
        --r.faults.dfuCutTimes;
      } else {
        r.faults.dfuCut = 0;
        r.faults.dfuCutTimes = 1;
      }
    } else {
      // Out of the socket, and it stays out.
      r.faults.usbGone = 0;
      r.faults.unplug = true;
    }
    r.cut = true;
    if (keep > 0) {
      osim::Flash flash(StoreOf(h->dev).FlashPath(h->dev->port));
      std::int64_t offset = h->nextOffset;
      if (h->dev->dfuse) offset = std::int64_t(h->address) - kFlashBase + std::int64_t(block - 2) * kTransferSize;
      if (!h->dev->dfuse && offset == 0) flash.Erase(0, osim::kFlashSize);
      if (offset >= 0 && offset + keep <= osim::kFlashSize) flash.Write(offset, data.constData(), keep);
    }
    return true;
  });
  if (!present) return true;
  if (cut) h->gone = true;
  return cut;
}

int Dnload(libusb_device_handle *h, uint16_t block, const unsigned char *data, uint16_t length) {
  if (h->state != kDfuIdle && h->state != kDnloadIdle) return Stall(h);
  const QByteArray bytes(reinterpret_cast<const char *>(data), data ? length : 0);
  const bool dfuse = h->dev->dfuse;
  if (bytes.isEmpty()) {
    // The end: DfuSe leaves (block 2 and on), plain DFU manifests after a download.
    if (dfuse ? block < 2 : h->state != kDnloadIdle) return Stall(h);
    uint8_t status = kOk;
    if (!Finish(h, &status)) {
      if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
      Stall(h);
      h->status = status;
      return LIBUSB_ERROR_PIPE;
    }
    h->state = kManifestSync;
    return 0;
  }
  if (dfuse && block == 1) return Stall(h);
  if (h->state == kDfuIdle) {
    // A new download.
    h->sessionBytes = 0;
    h->imageSize = osim::kDefaultImageSize;
    h->nextOffset = 0;
  }
  if (dfuse && block == 0) {
    const uint8_t op = static_cast<uint8_t>(bytes[0]);
    const bool known = (op == 0x21 && bytes.size() == 5) || (op == 0x41 && (bytes.size() == 5 || bytes.size() == 1));
    // Read-unprotect (0x92) is refused: it would erase the register.
    if (!known) return Stall(h);
  } else {
    const bool atStart = dfuse ? std::int64_t(h->address) + std::int64_t(block - 2) * kTransferSize == kFlashBase
                               : h->nextOffset == 0;
    if (atStart && !(dfuse && h->alt == 1)) {
      try {
        h->imageSize = std::max<std::int64_t>(1, osim::ParseImageHeader(bytes).size);
      } catch (const std::exception &) {
        // Not our image: the cut still comes at its percent of a default one.
      }
    }
    if (CutHere(h, bytes, block)) return LIBUSB_ERROR_NO_DEVICE;
    h->sessionBytes += bytes.size();
  }
  h->pending = bytes;
  h->pendingBlock = block;
  h->state = kDnloadSync;
  return length;
}

int GetStatus(libusb_device_handle *h, unsigned char *out, uint16_t length) {
  if (length < 6) return Stall(h);
  int poll = 0;
  if (!h->dev->dfu) {
    h->state = kAppIdle;
  } else if (h->state == kDnloadSync) {
    // The boot-loader works on the block; it says how long to wait.
    Execute(h);
    if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
    h->state = kDnBusy;
    h->status = kOk;
    poll = PollTimeout();
  } else if (h->state == kDnBusy) {
    h->state = h->afterState;
    h->status = h->afterStatus;
  } else if (h->state == kManifestSync) {
    // DfuSe is leaving (it reports dfuMANIFEST and goes); plain DFU has
    // manifested and reports dfuIDLE, then starts the new software.
    h->state = h->dev->dfuse ? kManifest : kDfuIdle;
    poll = PollTimeout();
    h->leaving = false;
    h->gone = true;
  }
  out[0] = h->status;
  out[1] = static_cast<unsigned char>(poll & 0xff);
  out[2] = static_cast<unsigned char>((poll >> 8) & 0xff);
  out[3] = static_cast<unsigned char>((poll >> 16) & 0xff);
  out[4] = h->state;
  out[5] = 0;
  return 6;
}

// The stall fault: this request, after so many of its kind in this process.
bool StallFault(libusb_device_handle *h, uint8_t request) {
  const std::string name = RequestName(request);
  const int seen = h->dev->ctx->requests[name]++;
  bool stall = false;
  OnRegister(h, [&](osim::Register &r) {
    if (r.faults.usbStall != name || seen < r.faults.usbStallAfter) return false;
    r.faults.usbStall.clear();
    r.faults.usbStallAfter = 0;
    stall = true;
    return true;
  });
  return stall;
}

int ClassRequest(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 unsigned char *data, uint16_t length) {
  const libusb_device *dev = h->dev;
  const uint8_t intf = dev->dfu ? 0 : kRuntimeInterface;
  if ((type & 0x1f) != LIBUSB_RECIPIENT_INTERFACE || index != intf || request > kAbort) return LIBUSB_ERROR_PIPE;
  const bool in = type & LIBUSB_ENDPOINT_IN;
  // Is it still there? (A register that left its boot-loader answers the
  // boot-loader's last status, then nothing.)
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  if (h->leaving) {
    if (request != kGetStatus || !in) return LIBUSB_ERROR_NO_DEVICE;
    return GetStatus(h, data, length);
  }
  if (!OnRegister(h, [](osim::Register &) { return false; })) return LIBUSB_ERROR_NO_DEVICE;
  if (StallFault(h, request)) return Stall(h);
  if (!dev->dfu) {
    // The register in normal operation: its runtime interface answers
    // status and state, and does not answer the detach.
    switch (request) {
      case kGetStatus: return in ? GetStatus(h, data, length) : LIBUSB_ERROR_PIPE;
      case kGetState:
        if (!in || length < 1) return LIBUSB_ERROR_PIPE;
        data[0] = kAppIdle;
        return 1;
      case kDetach: return LIBUSB_ERROR_TIMEOUT;
      default: return LIBUSB_ERROR_PIPE;
    }
  }
  switch (request) {
    case kDnload: return in ? Stall(h) : Dnload(h, value, data, length);
    case kGetStatus: return in ? GetStatus(h, data, length) : Stall(h);
    case kClrStatus:
      if (in || h->state != kDfuError) return Stall(h);
      h->state = kDfuIdle;
      h->status = kOk;
      return 0;
    case kGetState:
      if (!in || length < 1) return Stall(h);
      data[0] = h->state;
      return 1;
    case kAbort:
      if (in || h->state == kDfuError || h->state == kDnBusy || h->state == kManifest) return Stall(h);
      h->state = kDfuIdle;
      h->status = kOk;
      h->pending.clear();
      return 0;
    default:  // DETACH in DFU mode; UPLOAD: this boot-loader does not read back
      return Stall(h);
  }
}

int GetDescriptor(libusb_device_handle *h, uint16_t value, uint16_t langid, unsigned char *data, uint16_t length) {
  const uint8_t type = value >> 8, index = value & 0xff;
  std::vector<unsigned char> d;
  if (type == LIBUSB_DT_STRING) {
    std::string stalls;
    if (!OnRegister(h, [&](osim::Register &r) {
          stalls = r.faults.usbStringStall;
          return false;
        }))
      return LIBUSB_ERROR_NO_DEVICE;
    if (index == 0) {
      d = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else {
      const bool isSerial = index == kStrSerial, isAlt = index >= kStrAlt0;
      if (stalls == "all" || (stalls == "serial" && isSerial) || (stalls == "alt" && isAlt)) return LIBUSB_ERROR_PIPE;
      (void)langid;
      bool found = false;
      const std::string s = StringOf(h->dev, index, &found);
      if (!found) return LIBUSB_ERROR_PIPE;
      const size_t chars = std::min<size_t>(s.size(), 126);
      d.push_back(static_cast<unsigned char>(2 + 2 * chars));
      d.push_back(LIBUSB_DT_STRING);
      for (size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<unsigned char>(s[i]));
        d.push_back(0);
      }
    }
  } else if (type == 0x21 && index == 0) {
    d = FunctionalDescriptor(h->dev->dfu, h->dev->dfuse);
  } else {
    return LIBUSB_ERROR_PIPE;
  }
  const size_t n = std::min<size_t>(d.size(), length);
  std::memcpy(data, d.data(), n);
  return static_cast<int>(n);
}

}  // namespace

// ---- the library's calls ---------------------------------------------------

SEAM_EXPORT int libusb_init(libusb_context **ctx) {
  auto *c = new (std::nothrow) libusb_context;
  if (!c) return LIBUSB_ERROR_NO_MEM;
  try {
    c->store = std::make_unique<osim::Store>();
  } catch (const std::exception &) {
    delete c;
    return LIBUSB_ERROR_OTHER;
  }
  if (ctx) *ctx = c;
  return 0;
}

SEAM_EXPORT void libusb_exit(libusb_context *ctx) { delete ctx; }

SEAM_EXPORT int libusb_set_option(libusb_context *, enum libusb_option, ...) { return 0; }

SEAM_EXPORT const struct libusb_version *libusb_get_version(void) {
  static const libusb_version v = {1, 0, 26, 0, "", "https://libusb.info"};
  return &v;
}

SEAM_EXPORT const char *libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
  }
}

SEAM_EXPORT ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  std::vector<libusb_device *> devs;
  for (int port : ctx->store->Ports()) {
    if (port < 1 || port > 255) continue;  // not a USB port number
    auto dev = std::make_unique<libusb_device>();
    dev->ctx = ctx;
    dev->port = port;
    bool present = false;
    try {
      ctx->store->Update(port, [&](osim::Register &r) {
        present = !r.faults.unplug;
        dev->dfu = r.dfu;
        dev->dfuse = r.dfuKind != "dfu";
        dev->serial = r.dfuSerial != "unknown";
        dev->serialText = r.usbSerial();
        dev->access = !r.faults.dfuAccess;
        return false;
      });
    } catch (const std::exception &) {
      continue;  // a damaged register file: no device
    }
    if (present) devs.push_back(dev.release());
  }
  auto **out = new (std::nothrow) libusb_device *[devs.size() + 1];
  if (!out) {
    for (auto *d : devs) delete d;
    return LIBUSB_ERROR_NO_MEM;
  }
  std::copy(devs.begin(), devs.end(), out);
  out[devs.size()] = nullptr;
  *list = out;
  return static_cast<ssize_t>(devs.size());
}

SEAM_EXPORT libusb_device *libusb_ref_device(libusb_device *dev) {
  if (dev) ++dev->refs;
  return dev;
}

SEAM_EXPORT void libusb_unref_device(libusb_device *dev) {
  if (dev && --dev->refs == 0) delete dev;
}

SEAM_EXPORT void libusb_free_device_list(libusb_device **list, int unref) {
  if (!list) return;
  if (unref)
    for (libusb_device **d = list; *d; ++d) libusb_unref_device(*d);
  delete[] list;
}

SEAM_EXPORT uint8_t libusb_get_bus_number(libusb_device *) { return 1; }

SEAM_EXPORT uint8_t libusb_get_device_address(libusb_device *dev) { return DevNum(dev->port, dev->dfu); }

SEAM_EXPORT int libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len) {
  if (!dev || !ports || len < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = static_cast<uint8_t>(dev->port);
  return 1;
}

SEAM_EXPORT int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = dev->dfu ? 0 : LIBUSB_CLASS_MISCELLANEOUS;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = kVendor;
  desc->idProduct = dev->dfu ? kDfuProduct : kRuntimeProduct;
  desc->bcdDevice = dev->dfu ? 0x2200 : 0x0200;
  desc->iManufacturer = kStrMaker;
  desc->iProduct = kStrProduct;
  desc->iSerialNumber = dev->serial ? kStrSerial : 0;
  desc->bNumConfigurations = 1;
  return 0;
}

SEAM_EXPORT int libusb_get_config_descriptor(libusb_device *dev, uint8_t index, struct libusb_config_descriptor **config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  auto *c = new libusb_config_descriptor{};
  c->bLength = LIBUSB_DT_CONFIG_SIZE;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bConfigurationValue = 1;
  c->bmAttributes = 0x80;
  c->MaxPower = 50;
  const std::vector<unsigned char> func = FunctionalDescriptor(dev->dfu, dev->dfuse);
  if (dev->dfu) {
    // The boot-loader: one DFU interface, an alt setting per memory.
    c->bNumInterfaces = 1;
    auto *itf = new libusb_interface[1];
    const int alts = NumAlts(dev);
    auto *alt = new libusb_interface_descriptor[alts];
    for (int a = 0; a < alts; ++a)
      FillInterface(alt[a], 0, static_cast<uint8_t>(a), LIBUSB_CLASS_APPLICATION, 1, 2,
                    static_cast<uint8_t>(kStrAlt0 + a), func);
    itf[0].altsetting = alt;
    itf[0].num_altsetting = alts;
    c->interface = itf;
  } else {
    // The serial port (communication and data interfaces) and the DFU runtime interface.
    c->bNumInterfaces = 3;
    auto *itf = new libusb_interface[3];
    const uint8_t cls[3][3] = {{LIBUSB_CLASS_COMM, 2, 1}, {LIBUSB_CLASS_DATA, 0, 0}, {LIBUSB_CLASS_APPLICATION, 1, 1}};
    for (uint8_t i = 0; i < 3; ++i) {
      auto *alt = new libusb_interface_descriptor[1];
      FillInterface(alt[0], i, 0, cls[i][0], cls[i][1], cls[i][2], 0,
                    i == kRuntimeInterface ? func : std::vector<unsigned char>());
      itf[i].altsetting = alt;
      itf[i].num_altsetting = 1;
    }
    c->interface = itf;
  }
  *config = c;
  return 0;
}

SEAM_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor *config) { FreeConfig(config); }

SEAM_EXPORT int libusb_open(libusb_device *dev, libusb_device_handle **handle) {
  if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
  auto *h = new (std::nothrow) libusb_device_handle;
  if (!h) return LIBUSB_ERROR_NO_MEM;
  h->dev = libusb_ref_device(dev);
  bool access = true;
  const bool present = OnRegister(h, [&](osim::Register &r) {
    access = !r.faults.dfuAccess;
    return false;
  });
  if (!present || !access) {
    libusb_unref_device(h->dev);
    delete h;
    return present ? LIBUSB_ERROR_ACCESS : LIBUSB_ERROR_NO_DEVICE;
  }
  *handle = h;
  return 0;
}

SEAM_EXPORT void libusb_close(libusb_device_handle *h) {
  if (!h) return;
  libusb_unref_device(h->dev);
  delete h;
}

SEAM_EXPORT int libusb_claim_interface(libusb_device_handle *h, int intf) {
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  const int count = h->dev->dfu ? 1 : 3;
  return intf >= 0 && intf < count ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

SEAM_EXPORT int libusb_release_interface(libusb_device_handle *h, int intf) {
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  const int count = h->dev->dfu ? 1 : 3;
  return intf >= 0 && intf < count ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

SEAM_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle *h, int intf, int alt) {
  if (h->gone || !OnRegister(h, [](osim::Register &) { return false; })) return LIBUSB_ERROR_NO_DEVICE;
  const int count = h->dev->dfu ? 1 : 3;
  if (intf < 0 || intf >= count) return LIBUSB_ERROR_NOT_FOUND;
  const int alts = h->dev->dfu ? NumAlts(h->dev) : 1;
  if (alt < 0 || alt >= alts) return LIBUSB_ERROR_NOT_FOUND;
  h->alt = alt;
  return 0;
}

// A bus reset: the boot-loader starts afresh, and runs the image its flash
// holds when that is complete and has not run yet. The register in normal
// operation does not change mode on a reset.
SEAM_EXPORT int libusb_reset_device(libusb_device_handle *h) {
  if (h->gone) return LIBUSB_ERROR_NOT_FOUND;
  if (!h->dev->dfu) return OnRegister(h, [](osim::Register &) { return false; }) ? 0 : LIBUSB_ERROR_NOT_FOUND;
  bool ran = false;
  const bool present = OnRegister(h, [&](osim::Register &r) {
    const bool changed = osim::RunFlashImage(r, StoreOf(h->dev).FlashPath(h->dev->port));
    ran = changed && !r.dfu;
    return changed;
  });
  if (!present || ran) {
    h->gone = true;
    return LIBUSB_ERROR_NOT_FOUND;  // it came back as another device
  }
  h->state = kDfuIdle;
  h->status = kOk;
  h->pending.clear();
  return 0;
}

SEAM_EXPORT int libusb_control_transfer(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value,
                                        uint16_t index, unsigned char *data, uint16_t length, unsigned int) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  if (length && !data) return LIBUSB_ERROR_INVALID_PARAM;
  try {
    switch (type & 0x60) {
      case LIBUSB_REQUEST_TYPE_STANDARD:
        if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
        if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && (type & LIBUSB_ENDPOINT_IN))
          return GetDescriptor(h, value, index, data, length);
        return LIBUSB_ERROR_PIPE;
      case LIBUSB_REQUEST_TYPE_CLASS:
        return ClassRequest(h, type, request, value, index, data, length);
      default:
        return LIBUSB_ERROR_PIPE;
    }
  } catch (const std::exception &) {
    return LIBUSB_ERROR_IO;
  }
}
