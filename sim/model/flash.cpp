/*
 * Keeps a simulated flash chip in one file. The file holds a 16-byte header (the 8-byte magic,
 * then an applied flag at byte 8), kFlashSize data bytes, then a bitmap with one bit per data byte
 * marking written bytes. Write and Erase change the data, then the bitmap, and clear the applied
 * flag. CompleteImage finds the image header in the written prefix, checks that the whole image
 * was written, and parses it. RunFlashImage installs such an image into a register in DFU mode and
 * then sets applied, so the same contents are installed once.
 */
#include "sim/model/flash.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/model/image.h"

namespace osim {

namespace {

// The file: a header, the flash's bytes, then one bit per byte (set: written).
constexpr char kMagic[8] = {'O', 'S', 'F', 'L', 'A', 'S', 'H', '1'};
// The bitmap sits right after the data and takes kFlashSize/8 bytes. The applied flag is the byte
// right after the magic.
constexpr std::int64_t kHeader = 16;
constexpr std::int64_t kAppliedAt = 8;
constexpr std::int64_t kDataAt = kHeader;
constexpr std::int64_t kMapAt = kDataAt + kFlashSize;
constexpr std::int64_t kFileSize = kMapAt + kFlashSize / 8;

// The errno text is that of the system call that failed just before.
[[noreturn]] void Fail(const std::string &path, const char *what) {
  throw std::runtime_error(std::string("флэш-память ") + path + ": " + what + ": " + std::strerror(errno));
}

void CheckRange(std::int64_t offset, std::int64_t length) {
  // The range must lie wholly inside the data area. Negative offsets and lengths are refused.
  if (offset < 0 || length < 0 || offset + length > kFlashSize) throw std::out_of_range("вне флэш-памяти");
}

}  // namespace

// The file is kept only when it has the exact size and the magic. Anything else is truncated to
// zero and regrown, which zeroes the bitmap and the applied flag, and the data is then filled with
// 0xff.
Flash::Flash(const QString &path) : path_(QFile::encodeName(path).toStdString()) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail(path_, "не открывается");
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(path_, "fstat");
  char magic[sizeof kMagic] = {};
  const bool sound = st.st_size == kFileSize && ::pread(fd_, magic, sizeof magic, 0) == sizeof magic &&
                     std::memcmp(magic, kMagic, sizeof kMagic) == 0;
  if (!sound) {
    // New, or not ours: an erased flash, nothing written.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, kFileSize) != 0) Fail(path_, "ftruncate");
    std::vector<char> erased(kFlashSize, static_cast<char>(0xff));
    if (::pwrite(fd_, kMagic, sizeof kMagic, 0) != sizeof kMagic ||
        ::pwrite(fd_, erased.data(), erased.size(), kDataAt) != static_cast<ssize_t>(erased.size()))
      Fail(path_, "запись");
  }
}

Flash::~Flash() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads only the bitmap bytes that cover the range. For offset 10 and length 7, that is bitmap
// bytes 1 and 2, bits 10 to 16. It sets or clears each bit and writes them back. Any change clears
// the applied flag. Callers check the range first.
void Flash::Mark(std::int64_t offset, std::int64_t length, bool on) {
  if (length == 0) return;
  const std::int64_t first = offset / 8, last = (offset + length - 1) / 8;
  std::vector<unsigned char> map(static_cast<size_t>(last - first + 1));
  if (::pread(fd_, map.data(), map.size(), kMapAt + first) != static_cast<ssize_t>(map.size())) Fail(path_, "чтение");
  for (std::int64_t i = offset; i < offset + length; ++i) {
    unsigned char &b = map[static_cast<size_t>(i / 8 - first)];
    const unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
    b = on ? (b | bit) : (b & ~bit);
  }
  if (::pwrite(fd_, map.data(), map.size(), kMapAt + first) != static_cast<ssize_t>(map.size())) Fail(path_, "запись");
  setApplied(false);
}

// Erased bytes read 0xff and count as not written.
void Flash::Erase(std::int64_t offset, std::int64_t length) {
  CheckRange(offset, length);
  std::vector<char> erased(static_cast<size_t>(length), static_cast<char>(0xff));
  if (::pwrite(fd_, erased.data(), erased.size(), kDataAt + offset) != static_cast<ssize_t>(erased.size()))
    Fail(path_, "запись");
  Mark(offset, length, false);
}

void Flash::Write(std::int64_t offset, const char *data, std::int64_t length) {
  CheckRange(offset, length);
  if (::pwrite(fd_, data, static_cast<size_t>(length), kDataAt + offset) != length) Fail(path_, "запись");
  Mark(offset, length, true);
}

QByteArray Flash::Read(std::int64_t offset, std::int64_t length) const {
  CheckRange(offset, length);
  QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
  if (::pread(fd_, out.data(), static_cast<size_t>(length), kDataAt + offset) != length) Fail(path_, "чтение");
  return out;
}

// A zero-length range counts as written. Otherwise every byte in the range must have its bit set.
bool Flash::Written(std::int64_t offset, std::int64_t length) const {
  CheckRange(offset, length);
  if (length == 0) return true;
  const std::int64_t first = offset / 8, last = (offset + length - 1) / 8;
  std::vector<unsigned char> map(static_cast<size_t>(last - first + 1));
  if (::pread(fd_, map.data(), map.size(), kMapAt + first) != static_cast<ssize_t>(map.size())) Fail(path_, "чтение");
  for (std::int64_t i = offset; i < offset + length; ++i)
    if (!(map[static_cast<size_t>(i / 8 - first)] & (1u << (i % 8)))) return false;
  return true;
}

// Parse errors come back as nullopt, with the reason in why. Read failures still throw.
std::optional<Image> Flash::CompleteImage(std::string *why) const {
  auto refuse = [&](const std::string &text) -> std::optional<Image> {
    if (why) *why = text;
    return std::nullopt;
  };
  // The header first: it says how much must have been written.
  unsigned char map[4096 / 8];
  if (::pread(fd_, map, sizeof map, kMapAt) != static_cast<ssize_t>(sizeof map)) Fail(path_, "чтение");
  std::int64_t headLen = 0;
  while (headLen < 4096 && (map[headLen / 8] & (1u << (headLen % 8)))) ++headLen;
  if (headLen == 0) return refuse("флэш-память пуста");
  Image img;
  try {
    img = ParseImageHeader(Read(0, headLen));
  } catch (const std::exception &e) {
    return refuse(e.what());
  }
  if (img.size > kFlashSize) return refuse("образ больше флэш-памяти");
  if (!Written(0, img.size)) return refuse("образ записан не полностью");
  try {
    return ParseImage(Read(0, img.size));
  } catch (const std::exception &e) {
    return refuse(e.what());
  }
}

bool Flash::applied() const {
  char b = 0;
  if (::pread(fd_, &b, 1, kAppliedAt) != 1) Fail(path_, "чтение");
  return b != 0;
}

void Flash::setApplied(bool on) {
  const char b = on ? 1 : 0;
  if (::pwrite(fd_, &b, 1, kAppliedAt) != 1) Fail(path_, "запись");
}

// Returns false when the register is not in DFU mode, the file is absent, the contents were
// already applied, or the image is incomplete. A refused install still returns true but leaves
// applied unset.
bool RunFlashImage(Register &r, const QString &flashPath, std::string *error) {
  if (!r.dfu || !QFile::exists(flashPath)) return false;
  Flash flash(flashPath);
  if (flash.applied()) return false;
  const std::optional<Image> img = flash.CompleteImage();
  if (!img) return false;
  if (auto err = r.Install(*img)) {
    if (error) *error = *err;
    return true;  // a refusal uses up its fault
  }
  flash.setApplied(true);
  return true;
}

}  // namespace osim
