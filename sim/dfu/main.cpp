// dfu-util-sim: the system's dfu-util on the simulated registers. It runs
// /usr/bin/dfu-util with the simulator's libusb-1.0.so.0 (the simulated USB
// bus) first in the library path; the arguments, the output and the exit
// code are dfu-util's own. The bus is looked for where this build put it
// (TAVELIN_USB_SEAM_DIRS, fixed at build time), never beside this program:
// the program runs copies of it from its working folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TAVELIN_USB_SEAM_DIRS
#error "TAVELIN_USB_SEAM_DIRS: the folders of the simulated bus, as string literals"
#endif

namespace {

const char *const kSeamDirs[] = {TAVELIN_USB_SEAM_DIRS};
const char kDfuUtil[] = "/usr/bin/dfu-util";
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE
constexpr int kExitCannotRun = 126;

}  // namespace

int main(int argc, char *argv[]) {
  (void)argc;
  const char *seam = nullptr;
  for (const char *dir : kSeamDirs) {
    struct stat st {};
    if (::stat((std::string(dir) + "/libusb-1.0.so.0").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      seam = dir;
      break;
    }
  }
  if (!seam) {
    std::fprintf(stderr, "dfu-util-sim: the simulated USB bus (libusb-1.0.so.0) is not in");
    for (const char *dir : kSeamDirs) std::fprintf(stderr, " %s", dir);
    std::fprintf(stderr, "\n");
    return kExitUnavailable;
  }
  std::string path = seam;
  if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  if (::setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0) {
    std::perror("dfu-util-sim: setenv");
    return kExitCannotRun;
  }
  // dfu-util names itself in its messages after argv[0].
  argv[0] = const_cast<char *>("dfu-util");
  ::execv(kDfuUtil, argv);
  std::fprintf(stderr, "dfu-util-sim: cannot run %s: %s\n", kDfuUtil, std::strerror(errno));
  return kExitCannotRun;
}
