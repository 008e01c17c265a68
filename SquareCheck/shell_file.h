// The BMP's file, written whole through the shell's file functions by the whole-file writer:
// under a temporary name beside it (FILE.part), which replaces FILE only once it is whole, so that
// a failed write leaves no partial file and an existing FILE stays as it was unless the replacing
// itself fails. Where the file system cannot rename, FILE is written in place and its size
// checked.
#pragma once

#include <efi/efi.h>
#include <wholefile/writer.h>

class ShellFile {
public:
  // Path as the shell takes it (fs1:\shot.bmp, or relative to the current directory).
  ShellFile(EFI_SHELL_PROTOCOL* Shell, const CHAR16* Path);
  ~ShellFile();
  ShellFile(const ShellFile&) = delete;
  ShellFile& operator=(const ShellFile&) = delete;

  // Whether Path can name a file at all: not empty, and not ending in a separator.
  static bool NamesAFile(const CHAR16* Path);

  // Writes the file Produce makes (see wholefile::Writer).
  EFI_STATUS Save(wholefile::Producer Produce, VOID* Context);

  // What failed: "temporary name" or the writer's step; null when nothing did.
  const char* FailedStep() const { return Step_ != nullptr ? Step_ : Writer_.Step(); }
  // The file a failure left behind; null otherwise.
  const CHAR16* Left() const { return Writer_.Left(); }
  wholefile::Way Way() const { return Writer_.Current(); }

private:
  const CHAR16* Path_;
  CHAR16* Temporary_ = nullptr; // pool
  wholefile::Writer Writer_;
  const char* Step_ = nullptr;
};
