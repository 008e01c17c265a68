/*
 * Saves a file through the UEFI shell by way of a temporary name beside the final one. The free
 * functions adapt the shell protocol to the callbacks Writer_ is built with, and the shell pointer
 * comes back to them as an untyped context. Save forms the temporary name and hands it, the final
 * path and the producer to Writer_. The name stays allocated until the next Save or the
 * destructor.
 */
#include "shell_file.h"

#include <startup/globals.h>

namespace {

constexpr CHAR16 kSuffix[] = u".part";
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

UINTN Length(const CHAR16* Text) {
  UINTN N = 0;
  while (Text[N] != u'\0')
    ++N;
  return N;
}

bool Separator(CHAR16 C) {
  return C == u'\\' || C == u'/' || C == u':';
}

// The file's own name: what follows its folder and volume.
const CHAR16* BaseName(const CHAR16* Path) {
  // "fs0:\pics\a.bmp" gives "a.bmp", and "pics\" gives an empty string, which is how NamesAFile
  // recognises a folder.
  const CHAR16* Base = Path;
  for (const CHAR16* C = Path; *C != u'\0'; ++C)
    if (Separator(*C))
      Base = C + 1;
  return Base;
}

EFI_SHELL_PROTOCOL* AsShell(VOID* Context) {
  return static_cast<EFI_SHELL_PROTOCOL*>(Context);
}

EFI_STATUS Open(VOID* Shell, const CHAR16* Name, wholefile::OpenMode Mode, VOID** File) {
  // Indexed by the numeric value of Mode, so the order must follow the enum. UEFI accepts the
  // create bit only together with read and write.
  const UINT64 Modes[] = {EFI_FILE_MODE_READ, kReadWrite, kReadWrite | EFI_FILE_MODE_CREATE};
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = AsShell(Shell)->OpenFileByName(Name, &Handle, Modes[static_cast<int>(Mode)]);
  // Success without a handle is turned into an error, so a caller that sees success has a file.
  if (!EFI_ERROR(Status) && Handle == nullptr)
    Status = EFI_DEVICE_ERROR;
  *File = Handle;
  return Status;
}

EFI_STATUS Write(VOID* Shell, VOID* File, UINTN* Size, const VOID* Data) {
  return AsShell(Shell)->WriteFile(File, Size, const_cast<VOID*>(Data));
}

EFI_STATUS Flush(VOID* Shell, VOID* File) {
  return AsShell(Shell)->FlushFile(File);
}

EFI_STATUS Close(VOID* Shell, VOID* File) {
  return AsShell(Shell)->CloseFile(File);
}

// The shell closes the handle as part of the deletion, even when that fails, so Close must not
// follow.
EFI_STATUS Delete(VOID* Shell, VOID* File) {
  return AsShell(Shell)->DeleteFile(File);
}

EFI_STATUS Describe(VOID* Shell, VOID* File, UINT64* Size, bool* Folder) {
  EFI_FILE_INFO* Info = AsShell(Shell)->GetFileInfo(File);
  if (Info == nullptr)
    return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  *Folder = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  // The shell allocates the information block and leaves it to the caller to free.
  gBS->FreePool(Info);
  return EFI_SUCCESS;
}

// Renames the file in its folder: the file system takes a name without a folder as one beside
// the file.
EFI_STATUS Rename(VOID* Shell, VOID* File, const CHAR16* Final) {
  // UEFI renames a file by setting its information with another FileName, so this copies the
  // current block and replaces only the name and the size of the block.
  EFI_FILE_INFO* Info = AsShell(Shell)->GetFileInfo(File);
  if (Info == nullptr)
    return EFI_DEVICE_ERROR;
  const CHAR16* Name = BaseName(Final);
  // In bytes with the terminator: "a.bmp" takes (5 + 1) * 2 = 12.
  const UINTN NameSize = (Length(Name) + 1) * sizeof(CHAR16);
  VOID* Memory = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, SIZE_OF_EFI_FILE_INFO + NameSize, &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    gBS->FreePool(Info);
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  auto* Renamed = static_cast<EFI_FILE_INFO*>(Memory);
  // This size stops short of FileName, so the attributes, times and file size carry over and the
  // old name does not.
  __builtin_memcpy(Renamed, Info, SIZE_OF_EFI_FILE_INFO);
  __builtin_memcpy(Renamed->FileName, Name, NameSize);
  Renamed->Size = SIZE_OF_EFI_FILE_INFO + NameSize;
  gBS->FreePool(Info);
  Status = AsShell(Shell)->SetFileInfo(File, Renamed);
  gBS->FreePool(Renamed);
  return Status;
}

} // namespace

// The callbacks are matched by position, so their order must stay that of the table Writer_ takes.
ShellFile::ShellFile(EFI_SHELL_PROTOCOL* Shell, const CHAR16* Path)
    : Path_(Path), Writer_({Shell, Open, Write, Flush, Close, Delete, Describe, Rename}) {}

bool ShellFile::NamesAFile(const CHAR16* Path) {
  return Path != nullptr && *BaseName(Path) != u'\0';
}

ShellFile::~ShellFile() {
  if (Temporary_ != nullptr)
    gBS->FreePool(Temporary_);
}

EFI_STATUS ShellFile::Save(wholefile::Producer Produce, VOID* Context) {
  if (Temporary_ != nullptr)
    gBS->FreePool(Temporary_);
  // Cleared before the allocation, so that after a failure the destructor does not free the old
  // name again.
  Temporary_ = nullptr;
  const UINTN PathLength = Length(Path_);
  // The suffix count includes its terminator: "a.bmp" needs (5 + 6) * 2 = 22 bytes, and the second
  // copy loop ends the string.
  const UINTN Size = (PathLength + sizeof kSuffix / sizeof kSuffix[0]) * sizeof(CHAR16);
  VOID* Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    Step_ = "temporary name";
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  Temporary_ = static_cast<CHAR16*>(Memory);
  for (UINTN I = 0; I < PathLength; ++I)
    Temporary_[I] = Path_[I];
  for (UINTN I = 0; I < sizeof kSuffix / sizeof kSuffix[0]; ++I)
    Temporary_[PathLength + I] = kSuffix[I];
  // Adding the suffix to the whole path keeps both names in one folder, as Rename requires: it
  // passes on only the base name.
  return Writer_.Write(Temporary_, Path_, Produce, Context);
}
