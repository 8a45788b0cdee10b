#pragma once
// The register's flash as its boot-loader writes it: the bytes, and which of
// them were written since their page was last erased. Kept per register in a
// file of its own beside the state ("port<N>.flash"), so a block written over
// USB does not rewrite the register's state. Callers hold the port's lock
// (Store::Update).
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/model/register.h"

namespace osim {

inline constexpr std::int64_t kFlashPage = 2048;
inline constexpr std::int64_t kFlashSize = 64 * kFlashPage;

class Flash {
 public:
  // Opens the file, creating an empty (erased) flash when it is missing;
  // throws std::runtime_error.
  explicit Flash(const QString &path);
  ~Flash();
  Flash(const Flash &) = delete;
  Flash &operator=(const Flash &) = delete;

  // Offsets are from the start of the flash; the range must lie inside it.
  void Erase(std::int64_t offset, std::int64_t length);
  void Write(std::int64_t offset, const char *data, std::int64_t length);
  QByteArray Read(std::int64_t offset, std::int64_t length) const;
  bool Written(std::int64_t offset, std::int64_t length) const;

  // The image the flash holds from its start, when all of it has been
  // written; else empty, with the reason in why.
  std::optional<Image> CompleteImage(std::string *why = nullptr) const;

  // Whether the register has run the image the flash holds since it was
  // written (any erase or write clears it).
  bool applied() const;
  void setApplied(bool on);

 private:
  int fd_ = -1;
  std::string path_;
  void Mark(std::int64_t offset, std::int64_t length, bool on);
};

// The register leaves its boot-loader and runs the image its flash holds:
// when it is in DFU mode and the flash holds a complete image it has not run
// yet. True when the register changed; error says why an image was refused.
bool RunFlashImage(Register &r, const QString &flashPath, std::string *error = nullptr);

}  // namespace osim
