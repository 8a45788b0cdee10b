/*
 * Builds, parses and checks simulator image files: a magic line, key=value header lines ended by
 * an empty line, then generated filler up to the declared size. WriteImage checks the Image with
 * CheckImage, renders the header with Header and streams header plus filler through QSaveFile, so
 * the target file is replaced only on commit. ParseImageHeader looks only at the first kMaxHeader
 * bytes, rebuilds an Image from the keys and passes it through CheckImage again. ParseImage and
 * ReadImage add CheckSize, comparing the header's size key with the real byte count.
 */
#include "sim/model/image.h"

#include <QFile>
#include <QSaveFile>
#include <charconv>
#include <map>
#include <stdexcept>

namespace osim {

namespace {

// The header must end, with its blank line, within this many leading bytes; otherwise
// ParseImageHeader reports it as damaged.
constexpr qint64 kMaxHeader = 4096;

// Level 1 writes only the boot-loader version; any other level writes the firmware keys. The size
// key comes last, and "\n\n" marks the header's end for ParseImageHeader.
std::string Header(const Image &img, std::int64_t size) {
  std::string h = std::string(kImageMagic) + "\n";
  h += "level=" + std::to_string(img.level) + "\n";
  if (img.level == 1) {
    h += "bootloader=" + std::to_string(img.bootloader) + "\n";
  } else {
    h += "firmware=" + img.firmware + "\n";
    h += "build=" + std::to_string(img.build) + "\n";
    h += "date=" + img.date + "\n";
  }
  h += "size=" + std::to_string(size) + "\n\n";
  return h;
}

// Accepts only a string that is wholly a decimal integer: "" and "12x" fail, and so does a value
// too large for int64, because from_chars then sets an error code.
bool ToInt(const std::string &s, std::int64_t &v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Returns an empty string when the image is acceptable. Level 2 needs a firmware version of 1 to
// 16 printable ASCII characters with no spaces (0x21 to 0x7e), a build of at least 0 and a date
// passing ValidIsoDate. Any level other than 1 or 2 is refused.
std::string CheckImage(const Image &img) {
  if (img.level == 1) {
    if (img.bootloader < 1) return "неверная версия загрузчика";
    return {};
  }
  if (img.level == 2) {
    if (img.firmware.empty() || img.firmware.size() > 16) return "неверная версия ПО";
    for (unsigned char c : img.firmware)
      if (c < 0x21 || c > 0x7e) return "неверная версия ПО";
    if (img.build < 0) return "неверная сборка ПО";
    if (!ValidIsoDate(img.date)) return "неверная дата ПО";
    return {};
  }
  return "неизвестный уровень образа";
}

void WriteImage(const QString &path, const Image &img, std::int64_t size) {
  if (std::string err = CheckImage(img); !err.empty()) throw std::runtime_error(err);
  const std::string header = Header(img, size);
  // The size must leave room for the whole header, because the header is written into the file's
  // first bytes.
  if (size < static_cast<std::int64_t>(header.size()))
    throw std::runtime_error("размер образа меньше его заголовка (" + std::to_string(header.size()) + " байт)");
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error(f.errorString().toStdString());
  // Filler in chunks: a large image need not be held in memory whole.
  QByteArray chunk;
  std::int64_t pos = 0;
  // Writes at most 1 MiB per chunk. The filler byte at offset at is (at*31+7)&0xff; at offset 100
  // that is 3107 & 0xff = 35.
  while (pos < size) {
    chunk.resize(static_cast<qsizetype>(std::min<std::int64_t>(size - pos, 1 << 20)));
    for (qsizetype i = 0; i < chunk.size(); ++i) {
      const std::int64_t at = pos + i;
      chunk[i] = at < static_cast<std::int64_t>(header.size()) ? header[static_cast<size_t>(at)]
                                                              : static_cast<char>((at * 31 + 7) & 0xff);
    }
    if (f.write(chunk) != chunk.size()) throw std::runtime_error(f.errorString().toStdString());
    pos += chunk.size();
  }
  // QSaveFile writes to a temporary file. An exception thrown before this point discards that file
  // and leaves any existing file at path untouched.
  if (!f.commit()) throw std::runtime_error(f.errorString().toStdString());
}

Image ParseImageHeader(const QByteArray &bytes) {
  const QByteArray head = bytes.left(kMaxHeader);
  const std::string magic = std::string(kImageMagic) + "\n";
  if (!head.startsWith(QByteArray(magic.c_str())))
    throw std::runtime_error("файл не является образом ПО этой ККТ");
  // end is the first newline of the blank-line pair. The slice below runs from just after the
  // magic line up to and including that newline, so every key line keeps its terminator.
  const qsizetype end = head.indexOf("\n\n");
  if (end < 0) throw std::runtime_error("заголовок образа повреждён");
  std::map<std::string, std::string> keys;
  for (const QByteArray &line : head.mid(static_cast<qsizetype>(magic.size()), end - static_cast<qsizetype>(magic.size()) + 1).split('\n')) {
    if (line.isEmpty()) continue;
    const qsizetype eq = line.indexOf('=');
    // A line with no '=' or with an empty key is refused. If a key appears twice, the later value
    // wins.
    if (eq <= 0) throw std::runtime_error("заголовок образа повреждён");
    keys[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
  }
  // Throws when the key is missing, is not a whole integer, or lies outside the 32-bit signed
  // range. This also caps the declared size.
  auto num = [&](const char *key) {
    std::int64_t v = 0;
    auto it = keys.find(key);
    if (it == keys.end() || !ToInt(it->second, v) || v < INT32_MIN || v > INT32_MAX)
      throw std::runtime_error(std::string("в заголовке образа нет верного значения ") + key);
    return v;
  };
  Image img;
  img.level = static_cast<int>(num("level"));
  img.size = num("size");
  // For any other level no further keys are read, and CheckImage below refuses the image.
  if (img.level == 1) {
    img.bootloader = static_cast<int>(num("bootloader"));
  } else if (img.level == 2) {
    // A missing firmware or date becomes empty, and CheckImage then refuses it.
    img.firmware = keys.count("firmware") ? keys["firmware"] : std::string();
    img.build = static_cast<int>(num("build"));
    img.date = keys.count("date") ? keys["date"] : std::string();
  }
  if (std::string err = CheckImage(img); !err.empty()) throw std::runtime_error("образ отвергнут: " + err);
  return img;
}

namespace {

void CheckSize(const Image &img, qint64 size) {
  if (img.size != size)
    throw std::runtime_error("размер образа " + std::to_string(size) + " байт не совпадает с заголовком (" +
                             std::to_string(img.size) + ")");
}

}  // namespace

Image ParseImage(const QByteArray &bytes) {
  Image img = ParseImageHeader(bytes);
  CheckSize(img, bytes.size());
  return img;
}

Image ReadImage(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("не удалось открыть файл: " + f.errorString().toStdString());
  const qint64 fileSize = f.size();
  // Only the header bytes are read. The filler is never inspected; it is checked against the
  // declared size only by its length.
  Image img = ParseImageHeader(f.read(kMaxHeader));
  CheckSize(img, fileSize);
  return img;
}

}  // namespace osim
