// The BMP's file, written through the shell's file functions under a temporary name beside it
// (FILE.part), which replaces FILE only once it is whole: a failed write leaves no partial file,
// and an existing FILE stays as it was unless the replacing itself fails.
#pragma once

#include <efi/efi.h>
#include <picture/sink.h>

class ShellFile {
public:
  // Shell null: no file; Path as the shell takes it (fs1:\shot.bmp, or relative to the current
  // directory).
  ShellFile(EFI_SHELL_PROTOCOL* Shell, const CHAR16* Path) : Shell_(Shell), Path_(Path) {}
  ~ShellFile();
  ShellFile(const ShellFile&) = delete;
  ShellFile& operator=(const ShellFile&) = delete;

  // Whether Path can name a file at all: not empty, and not ending in a separator.
  static bool NamesAFile(const CHAR16* Path);

  // Writes go to the temporary file, which the first one creates (replacing any of that name).
  picture::ByteSink Sink() { return {Write, this}; }
  // Puts the whole temporary file in Path's place; on failure removes it.
  EFI_STATUS Keep();
  // Removes the temporary file; returns Why.
  EFI_STATUS Discard(EFI_STATUS Why = EFI_SUCCESS);

  // What failed: "creating it", "writing it", ...; null when nothing did.
  const char* FailedStep() const { return Step_; }
  // The temporary file when it could not be removed after a failure; null otherwise.
  const CHAR16* Left() const { return Left_ ? Temporary_ : nullptr; }

private:
  static EFI_STATUS Write(VOID* Context, const VOID* Data, UINTN Size);
  EFI_STATUS Create();
  EFI_STATUS Fail(const char* Step, EFI_STATUS Status);
  EFI_STATUS RemoveOld();
  EFI_STATUS Rename();

  EFI_SHELL_PROTOCOL* Shell_;
  const CHAR16* Path_;
  CHAR16* Temporary_ = nullptr; // pool
  SHELL_FILE_HANDLE Handle_ = nullptr;
  const char* Step_ = nullptr;
  bool Left_ = false;
};
