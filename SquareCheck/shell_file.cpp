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
  const CHAR16* Base = Path;
  for (const CHAR16* C = Path; *C != u'\0'; ++C)
    if (Separator(*C))
      Base = C + 1;
  return Base;
}

} // namespace

bool ShellFile::NamesAFile(const CHAR16* Path) {
  return Path != nullptr && *BaseName(Path) != u'\0';
}

ShellFile::~ShellFile() {
  if (Handle_ != nullptr)
    Discard();
  if (Temporary_ != nullptr)
    gBS->FreePool(Temporary_);
}

EFI_STATUS ShellFile::Fail(const char* Step, EFI_STATUS Status) {
  if (Step_ == nullptr)
    Step_ = Step;
  return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
}

EFI_STATUS ShellFile::Create() {
  const UINTN PathLength = Length(Path_);
  const UINTN Size = (PathLength + sizeof kSuffix / sizeof kSuffix[0]) * sizeof(CHAR16);
  VOID* Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr)
    return Fail("making its temporary name", Status);
  Temporary_ = static_cast<CHAR16*>(Memory);
  for (UINTN I = 0; I < PathLength; ++I)
    Temporary_[I] = Path_[I];
  for (UINTN I = 0; I < sizeof kSuffix / sizeof kSuffix[0]; ++I)
    Temporary_[PathLength + I] = kSuffix[I];

  // A temporary file left by an earlier run holds old bytes past what this one writes.
  SHELL_FILE_HANDLE Old = nullptr;
  if (!EFI_ERROR(Shell_->OpenFileByName(Temporary_, &Old, kReadWrite)) && Old != nullptr &&
      Shell_->DeleteFile(Old) != EFI_SUCCESS)
    return Fail("removing an old temporary file", EFI_ACCESS_DENIED);
  SHELL_FILE_HANDLE Handle = nullptr;
  Status = Shell_->OpenFileByName(Temporary_, &Handle, kReadWrite | EFI_FILE_MODE_CREATE);
  if (EFI_ERROR(Status) || Handle == nullptr)
    return Fail("creating it", Status);
  Handle_ = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS ShellFile::Write(VOID* Context, const VOID* Data, UINTN Size) {
  auto* File = static_cast<ShellFile*>(Context);
  if (File->Handle_ == nullptr) {
    const EFI_STATUS Created = File->Create();
    if (EFI_ERROR(Created))
      return Created;
  }
  UINTN Written = Size;
  const EFI_STATUS Status =
      File->Shell_->WriteFile(File->Handle_, &Written, const_cast<VOID*>(Data));
  if (EFI_ERROR(Status) || Written != Size)
    return File->Fail("writing it", EFI_ERROR(Status) ? Status : EFI_VOLUME_FULL);
  return EFI_SUCCESS;
}

// A folder of that name is refused rather than deleted.
EFI_STATUS ShellFile::RemoveOld() {
  SHELL_FILE_HANDLE Old = nullptr;
  const EFI_STATUS Status = Shell_->OpenFileByName(Path_, &Old, kReadWrite);
  if (Status == EFI_NOT_FOUND)
    return EFI_SUCCESS;
  if (EFI_ERROR(Status) || Old == nullptr)
    return Fail("replacing the file there", Status);
  EFI_FILE_INFO* Info = Shell_->GetFileInfo(Old);
  const bool Folder = Info == nullptr || (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  if (Info != nullptr)
    gBS->FreePool(Info);
  if (Folder) {
    Shell_->CloseFile(Old);
    return Fail("replacing what is there, a folder", EFI_ACCESS_DENIED);
  }
  // A warning here means the file is still there.
  if (Shell_->DeleteFile(Old) != EFI_SUCCESS)
    return Fail("replacing the file there", EFI_ACCESS_DENIED);
  return EFI_SUCCESS;
}

// Renames the temporary file in its folder: the file system takes a name without a folder as
// one beside the file.
EFI_STATUS ShellFile::Rename() {
  EFI_FILE_INFO* Info = Shell_->GetFileInfo(Handle_);
  if (Info == nullptr)
    return Fail("renaming it into place", EFI_DEVICE_ERROR);
  const CHAR16* Name = BaseName(Path_);
  const UINTN NameSize = (Length(Name) + 1) * sizeof(CHAR16);
  VOID* Memory = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, SIZE_OF_EFI_FILE_INFO + NameSize, &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    gBS->FreePool(Info);
    return Fail("renaming it into place", EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES);
  }
  auto* Renamed = static_cast<EFI_FILE_INFO*>(Memory);
  __builtin_memcpy(Renamed, Info, SIZE_OF_EFI_FILE_INFO);
  __builtin_memcpy(Renamed->FileName, Name, NameSize);
  Renamed->Size = SIZE_OF_EFI_FILE_INFO + NameSize;
  gBS->FreePool(Info);
  Status = Shell_->SetFileInfo(Handle_, Renamed);
  gBS->FreePool(Renamed);
  if (EFI_ERROR(Status))
    return Fail("renaming it into place", Status);
  return EFI_SUCCESS;
}

EFI_STATUS ShellFile::Keep() {
  if (Handle_ == nullptr)
    return Fail("creating it", EFI_NOT_STARTED);
  EFI_STATUS Status = Shell_->FlushFile(Handle_);
  if (EFI_ERROR(Status))
    return Discard(Fail("writing it", Status));
  Status = RemoveOld();
  if (EFI_ERROR(Status))
    return Discard(Status);
  Status = Rename();
  if (EFI_ERROR(Status))
    return Discard(Status);
  Status = Shell_->CloseFile(Handle_);
  Handle_ = nullptr;
  if (EFI_ERROR(Status))
    return Fail("closing it", Status);
  return EFI_SUCCESS;
}

EFI_STATUS ShellFile::Discard(EFI_STATUS Why) {
  if (Handle_ != nullptr) {
    Left_ = Shell_->DeleteFile(Handle_) != EFI_SUCCESS;
    Handle_ = nullptr;
  }
  return Why;
}
