// dfu-util-sim: stands in for dfu-util 0.11 on the simulated registers. It
// lists and selects devices as dfu-util does (one line per alt setting, the
// bus path, the USB serial number, runtime devices beside those in DFU mode;
// -p, -S and -a), refuses what dfu-util refuses with its words and exit
// codes, and downloads simulator images into the register it selected.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/image.h"
#include "sim/model/store.h"

namespace {

constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitNoInput = 66;  // EX_NOINPUT: the file cannot be read
constexpr int kExitIo = 74;       // EX_IOERR, as dfu-util exits on device errors

const char kBanner[] =
    "dfu-util 0.11\n\n"
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

const char kUsage[] =
    "Usage: dfu-util [options] ...\n"
    "  -h --help\t\t\tPrint this help message\n"
    "  -V --version\t\t\tPrint the version number\n"
    "  -v --verbose\t\t\tPrint verbose debug statements\n"
    "  -l --list\t\t\tList currently attached DFU capable devices\n"
    "  -e --detach\t\t\tDetach currently attached DFU capable devices\n"
    "  -E --detach-delay seconds\tTime to wait before reopening a device after detach\n"
    "  -d --device <vendor>:<product>[,<vendor_dfu>:<product_dfu>]\n"
    "\t\t\t\tSpecify Vendor/Product ID(s) of DFU device\n"
    "  -n --devnum <dnum>\t\tMatch given device number (devnum from --list)\n"
    "  -p --path <bus-port. ... .port>\tSpecify path to DFU device\n"
    "  -c --cfg <config_nr>\t\tSpecify the Configuration of DFU device\n"
    "  -i --intf <intf_nr>\t\tSpecify the DFU Interface number\n"
    "  -S --serial <serial_string>[,<serial_string_dfu>]\n"
    "\t\t\t\tSpecify Serial String of DFU device\n"
    "  -a --alt <alt>\t\tSpecify the Altsetting of the DFU Interface\n"
    "\t\t\t\tby name or by number\n"
    "  -t --transfer-size <size>\tSpecify the number of bytes per USB Transfer\n"
    "  -U --upload <file>\t\tRead firmware from device into <file>\n"
    "  -Z --upload-size <bytes>\tSpecify the expected upload size in bytes\n"
    "  -D --download <file>\t\tWrite firmware from <file> into device\n"
    "  -R --reset\t\t\tIssue USB Reset signalling once we're finished\n"
    "  -w --wait\t\t\tWait for device to appear\n"
    "  -s --dfuse-address address<:...>\tST DfuSe mode string, specifying target\n"
    "\t\t\t\taddress for raw file download or upload (not\n"
    "\t\t\t\tapplicable for DfuSe file (.dfu) downloads).\n"
    "\t\t\t\tAdd more DfuSe options separated with ':'\n"
    "\t\tleave\t\tLeave DFU mode (jump to application)\n"
    "\t\tmass-erase\tErase the whole device (requires \"force\")\n"
    "\t\tunprotect\tErase read protected device (requires \"force\")\n"
    "\t\twill-reset\tExpect device to reset (e.g. option bytes write)\n"
    "\t\tforce\t\tYou really know what you are doing!\n"
    "\t\t<length>\tLength of firmware to upload from device\n";

// The register in DFU mode (its boot-loader) and in normal operation, where
// its DFU runtime interface is all dfu-util sees.
const char kDfuId[] = "0483:df11";
const char kRuntimeId[] = "0483:5740";
// The boot-loader's two alt settings: the flash that takes the firmware, and
// the option bytes that must never take it.
const char *const kAltNames[] = {"@Internal Flash  /0x08000000/064*0002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
const char kWrongAltLog[] = "option-bytes-written.log";

void Out(const std::string &s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// As errx/warnx: "dfu-util: " and the text on standard error.
void Warn(const std::string &s) {
  std::fflush(stdout);
  std::fputs(("dfu-util: " + s + "\n").c_str(), stderr);
}

int Fail(const std::string &s, int code = kExitIo) {
  Warn(s);
  return code;
}

int UsageError(const std::string &line) {
  std::fputs(line.c_str(), stderr);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// What selects a device, as dfu-util's match options.
struct Match {
  std::optional<std::string> path;
  std::optional<std::string> serialRuntime, serialDfu;
  std::optional<int> altNumber;
  std::optional<std::string> altName;
};

// One interface dfu-util found: a DFU-mode alt setting, or a runtime one.
struct Found {
  int port = 0;
  bool dfu = false;
  int alt = 0;
  std::string name;
  std::string serial;
  int devnum = 0;
  std::string path() const { return "1-" + std::to_string(port); }
};

// Re-enumerated on the switch: the boot-loader has a device number of its own.
int DevNum(int port, bool dfu) { return 2 * port + (dfu ? 4 : 3); }

std::string Line(const Found &f) {
  return std::string("Found ") + (f.dfu ? "DFU" : "Runtime") + ": [" + (f.dfu ? kDfuId : kRuntimeId) +
         "] ver=" + (f.dfu ? "2200" : "0200") + ", devnum=" + std::to_string(f.devnum) + ", cfg=1, intf=" +
         (f.dfu ? "0" : "2") + ", path=\"" + f.path() + "\", alt=" + std::to_string(f.alt) + ", name=\"" + f.name +
         "\", serial=\"" + f.serial + "\"\n";
}

// The interfaces that match, in dfu-util's order: it puts each one it finds
// in front of those found before.
std::vector<Found> Probe(osim::Store &store, const Match &m) {
  std::vector<Found> out;
  for (int port : store.Ports()) {
    const osim::Register r = store.Read(port);
    // An unplugged cable hides the register from the bus.
    if (r.faults.unplug) continue;
    Found f;
    f.port = port;
    f.dfu = r.dfu;
    f.devnum = DevNum(port, r.dfu);
    if (m.path && *m.path != f.path()) continue;
    if (r.faults.dfuAccess) {
      Warn("Cannot open DFU device " + std::string(r.dfu ? kDfuId : kRuntimeId) + " found on devnum " +
           std::to_string(f.devnum) + " (LIBUSB_ERROR_ACCESS)");
      continue;
    }
    f.serial = r.usbSerial();
    if (!r.dfu) {
      // The alt options select among alt settings in DFU mode only.
      if (m.serialRuntime && *m.serialRuntime != f.serial) continue;
      f.name = "UNKNOWN";
      out.insert(out.begin(), f);
      continue;
    }
    for (int alt = 0; alt < 2; ++alt) {
      f.alt = alt;
      f.name = kAltNames[alt];
      if (m.altNumber && *m.altNumber != alt) continue;
      if (m.altName && *m.altName != f.name) continue;
      if (m.serialDfu && *m.serialDfu != f.serial) continue;
      out.insert(out.begin(), f);
    }
  }
  return out;
}

void Progress(int upto) {
  static const bool fast = qEnvironmentVariableIsSet("OSTREL_SIM_FAST");
  for (int i = 0; i < upto; ++i) {
    Out("=");
    if (!fast) QThread::msleep(8);
  }
}

// A firmware image written to the option bytes: recorded in the register
// and in the state folder, where the tests look after each case.
void RecordWrongAlt(osim::Store &store, int port, const QString &file) {
  store.Update(port, [&](osim::Register &r) {
    r.optionBytesWrites.push_back(file.toStdString());
    return true;
  });
  QFile log(store.dir() + QLatin1Char('/') + QLatin1String(kWrongAltLog));
  if (log.open(QIODevice::Append))
    log.write(QStringLiteral("port %1: alt 1 (option bytes) written with %2\n").arg(port).arg(file).toUtf8());
}

int Download(osim::Store &store, const QString &file, const Match &match) {
  // The file is read before any device is looked for.
  std::FILE *fp = std::fopen(QFile::encodeName(file).constData(), "rb");
  if (!fp) return Fail("Could not open file " + file.toStdString() + " for reading: " + std::strerror(errno), kExitNoInput);
  std::fclose(fp);
  const qint64 size = QFileInfo(file).size();
  if (size < 16) {
    Warn("Warning: File too short for DFU suffix");
  } else {
    Warn("Warning: Invalid DFU suffix signature");
  }
  Warn("A valid DFU suffix will be required in a future dfu-util release");

  const std::vector<Found> found = Probe(store, match);
  if (found.empty()) return Fail("No DFU capable USB device available");
  // dfu-util counts alt settings, not devices: a boot-loader with two alt
  // settings and no -a is two devices to it.
  if (found.size() > 1)
    return Fail(
        "More than one DFU capable USB device found! Try `--list' and specify the serial number or disconnect all "
        "but one device\n");
  const Found dev = found.front();
  if (!dev.dfu) {
    // dfu-util would detach the register into DFU mode and look again; the
    // register does not answer that request.
    Out(std::string("Opening DFU capable USB device...\nDevice ID ") + kRuntimeId +
        "\nRun-Time device DFU version 011a\nClaiming USB DFU Runtime Interface...\n"
        "Determining device status: state = appIDLE, status = 0\n"
        "Device really in Runtime Mode, send DFU detach request...\nResetting USB...\n");
    return Fail("Lost device after RESET?");
  }
  Out(std::string("Opening DFU capable USB device...\n") + "Device ID " + kDfuId + "\n" +
      "Device DFU version 011a\n"
      "Claiming USB DFU Interface...\n"
      "Setting Alternate Interface #" + std::to_string(dev.alt) + " ...\n" +
      "Determining device status...\n"
      "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
      "DFU mode device DFU version 011a\n"
      "Device returned transfer size 2048\n"
      "Copying data from PC to DFU device\n"
      "Download\t[");

  if (dev.alt != 0) {
    // The tool reports success: the option bytes took the image.
    RecordWrongAlt(store, dev.port, file);
    Progress(25);
    char tail[64];
    std::snprintf(tail, sizeof tail, "] 100%% %12lld bytes\n", static_cast<long long>(size));
    Out(std::string(tail) +
        "Download done.\n"
        "DFU state(7) = dfuMANIFEST, status(0) = No error condition is present\n"
        "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
        "Done!\n");
    return 0;
  }

  // The cable or the power goes part-way: the flash holds half an image.
  int cutAt = 0;
  store.Update(dev.port, [&](osim::Register &r) {
    if (!r.dfu || r.faults.dfuCut <= 0) return false;
    cutAt = r.faults.dfuCut;
    if (r.faults.dfuCutTimes > 1) {
      --r.faults.dfuCutTimes;
    } else {
      r.faults.dfuCut = 0;
      r.faults.dfuCutTimes = 1;
    }
    r.cut = true;
    return true;
  });
  if (cutAt > 0) {
    Progress(25 * cutAt / 100);
    Out("\n");
    return Fail("Error during download get_status: LIBUSB_ERROR_NO_DEVICE");
  }

  std::string refused;
  osim::Image img;
  try {
    img = osim::ReadImage(file);
  } catch (const std::exception &e) {
    refused = e.what();
  }
  if (!refused.empty()) {
    Progress(3);
    Out("\n");
    return Fail("Error during download get_status: " + refused);
  }
  Progress(25);
  char tail[64];
  std::snprintf(tail, sizeof tail, "] 100%% %12lld bytes\n", static_cast<long long>(size));
  Out(tail);

  std::string error;
  store.Update(dev.port, [&](osim::Register &r) {
    if (!r.dfu) {
      error = "Lost device after RESET?";
      return false;
    }
    if (auto err = r.Install(img)) error = *err;
    return true;  // a failed install still uses up its fault
  });
  if (!error.empty()) return Fail("Error during download get_status: " + error);
  Out("Download done.\n"
      "DFU state(7) = dfuMANIFEST, status(0) = No error condition is present\n"
      "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
      "Done!\n");
  return 0;
}

enum class Mode { None, List, Download, Version };

}  // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  // Taken as given, as getopt takes them: " -l" is no option.
  const QStringList args = app.arguments().mid(1);

  Mode mode = Mode::None;
  QString download;
  Match match;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args[i];
    // The options, short and long, and the value of each that takes one
    // (attached as "-Dfile" or "--download=file", or the next argument).
    struct Opt {
      char c;
      const char *name;
      bool value;
    };
    static const Opt opts[] = {{'h', "help", false},   {'V', "version", false}, {'l', "list", false},
                               {'p', "path", true},    {'S', "serial", true},   {'a', "alt", true},
                               {'a', "altsetting", true}, {'D', "download", true}};
    const Opt *opt = nullptr;
    QString value;
    bool attached = false;
    if (a.startsWith(QStringLiteral("--")) && a.size() > 2) {
      const QString name = a.mid(2).section(QLatin1Char('='), 0, 0);
      for (const Opt &o : opts)
        if (name == QLatin1String(o.name)) opt = &o;
      if (!opt) return UsageError("dfu-util: unrecognized option '" + a.toStdString() + "'\n");
      if (a.contains(QLatin1Char('='))) {
        value = a.section(QLatin1Char('='), 1);
        attached = true;
      }
    } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      for (const Opt &o : opts)
        if (a[1] == QLatin1Char(o.c)) opt = &o;
      if (!opt) return UsageError(std::string("dfu-util: invalid option -- '") + a.mid(1, 1).toStdString() + "'\n");
      if (a.size() > 2) {
        if (!opt->value)
          return UsageError(std::string("dfu-util: invalid option -- '") + a.mid(2, 1).toStdString() + "'\n");
        value = a.mid(2);
        attached = true;
      }
    } else {
      return UsageError("Error: Unexpected argument: " + a.toStdString() + "\n\n");
    }
    if (opt->value && !attached) {
      if (i + 1 >= args.size())
        return UsageError(std::string("dfu-util: option requires an argument -- '") + opt->c + "'\n");
      value = args[++i];
    }
    switch (opt->c) {
      case 'h':
        std::fputs(kUsage, stderr);
        return 0;
      case 'V': mode = Mode::Version; break;
      case 'l': mode = Mode::List; break;
      case 'D':
        mode = Mode::Download;
        download = value;
        break;
      case 'p': match.path = value.toStdString(); break;
      case 'S': {
        // "runtime[,dfu]": one serial for both when there is no comma.
        const std::string s = value.toStdString();
        const size_t comma = s.find(',');
        const std::string rt = s.substr(0, comma);
        const std::string dfu = comma == std::string::npos ? rt : s.substr(comma + 1);
        match.serialRuntime = rt.empty() ? std::nullopt : std::optional<std::string>(rt);
        match.serialDfu = dfu.empty() ? std::nullopt : std::optional<std::string>(dfu);
        break;
      }
      case 'a': {
        // By number when the whole text is one, else by name.
        const std::string s = value.toStdString();
        char *end = nullptr;
        const unsigned long n = std::strtoul(s.c_str(), &end, 0);
        if (*end) {
          match.altName = s;
          match.altNumber.reset();
        } else {
          match.altNumber = static_cast<int>(n);
          match.altName.reset();
        }
        break;
      }
    }
  }
  Out(kBanner);
  if (mode == Mode::Version) return 0;
  if (mode == Mode::None) {
    std::fputs("You need to specify one of -D or -U\n", stderr);
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  try {
    osim::Store store;
    if (mode == Mode::List) {
      for (const Found &f : Probe(store, match)) Out(Line(f));
      return 0;
    }
    return Download(store, download, match);
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
}
