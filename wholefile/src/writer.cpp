#include <wholefile/writer.h>

namespace wholefile {
namespace {

// What a file system that cannot rename answers.
bool RenameRefused(EFI_STATUS Status) {
  return Status == EFI_ACCESS_DENIED || Status == EFI_UNSUPPORTED;
}

constexpr CHAR16 kBackupSuffix[] = u".old";

} // namespace

const char* WayName(Way W) {
  return W == Way::Direct ? "direct" : "renamed";
}

EFI_STATUS Writer::Fail(const char* Step, EFI_STATUS Status) {
  // The first step to fail keeps its name; later failures in the same write do not replace it.
  if (Step_ == nullptr)
    Step_ = Step;
  return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
}

EFI_STATUS Writer::Put(VOID* Context, const VOID* Data, UINTN Size) {
  auto* W = static_cast<Writer*>(Context);
  while (Size > 0) {
    // Written carries the size offered in and the size taken out. With 10 bytes offered and 6
    // taken, Data moves on by 6 and the next turn offers 4.
    UINTN Written = Size;
    const EFI_STATUS Status = W->Files_.Write(W->Files_.Context, W->File_, &Written, Data);
    if (EFI_ERROR(Status))
      return Status;
    if (Written == 0)
      return EFI_VOLUME_FULL;
    // A count above Size would wrap the unsigned subtraction below and send the loop past the
    // buffer.
    if (Written > Size)
      return EFI_DEVICE_ERROR;
    W->Written_ += Written;
    Data = static_cast<const char*>(Data) + Written;
    Size -= Written;
  }
  return EFI_SUCCESS;
}

// Deletes the file under Name, if any; a folder there is refused.
EFI_STATUS Writer::Remove(const CHAR16* Name, const char* Step) {
  VOID* Old = nullptr;
  EFI_STATUS Status = Files_.Open(Files_.Context, Name, OpenMode::ReadWrite, &Old);
  if (Status == EFI_NOT_FOUND)
    return EFI_SUCCESS;
  if (EFI_ERROR(Status))
    return Fail(Step, Status);
  UINT64 Size = 0;
  bool Folder = true;
  Status = Files_.Describe(Files_.Context, Old, &Size, &Folder);
  // A folder is described with success, so it needs an error of its own. Old is closed here
  // because Delete, which closes it otherwise, is not reached.
  if (EFI_ERROR(Status) || Folder) {
    Files_.Close(Files_.Context, Old);
    return Fail(Step, EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED);
  }
  if (Files_.Delete(Files_.Context, Old) != EFI_SUCCESS)
    return Fail(Step, EFI_ACCESS_DENIED);
  return EFI_SUCCESS;
}

// Creates Name, empty, in File_; File_ is null unless it was created.
EFI_STATUS Writer::Create(const CHAR16* Name) {
  Written_ = 0;
  EFI_STATUS Status = Files_.Open(Files_.Context, Name, OpenMode::Create, &File_);
  if (EFI_ERROR(Status)) {
    File_ = nullptr;
    return Fail("create", Status);
  }
  return EFI_SUCCESS;
}

// Has Produce write the open file, and flushes it.
EFI_STATUS Writer::Fill(Producer Produce, VOID* Context) {
  EFI_STATUS Status = Produce(Context, picture::ByteSink{Put, this});
  if (EFI_ERROR(Status))
    return Fail("write", Status);
  Status = Files_.Flush(Files_.Context, File_);
  return EFI_ERROR(Status) ? Fail("flush", Status) : EFI_SUCCESS;
}

// Creates Name and has Produce write it; the file stays open in File_ unless it was not created.
EFI_STATUS Writer::Make(const CHAR16* Name, Producer Produce, VOID* Context) {
  const EFI_STATUS Status = Create(Name);
  return EFI_ERROR(Status) ? Status : Fill(Produce, Context);
}

// Whether the file system renames at all, tried on the open temporary file while it is still
// empty: renamed to the backup name (free by now) and back. A file system that refuses is found
// out before a file's bytes are produced, not after a whole file written for nothing. A refusal is
// returned as it stands; where the way back fails, the file is deleted.
EFI_STATUS Writer::TryRename(const CHAR16* Temporary) {
  EFI_STATUS Status = Files_.Rename(Files_.Context, File_, Backup_);
  if (RenameRefused(Status))
    return Status;
  if (EFI_ERROR(Status))
    return Fail("rename", Status);
  Status = Files_.Rename(Files_.Context, File_, Temporary);
  if (EFI_ERROR(Status)) {
    Status = Fail("rename", Status);
    Drop(Backup_);
    return Status;
  }
  Renames_ = true;
  return EFI_SUCCESS;
}

// Deletes the open file, which is Name.
void Writer::Drop(const CHAR16* Name) {
  if (File_ != nullptr && Files_.Delete(Files_.Context, File_) != EFI_SUCCESS)
    Left_ = Name;
  File_ = nullptr;
}

// Deletes the closed file Name, if it is there.
void Writer::Erase(const CHAR16* Name) {
  const EFI_STATUS Status = Files_.Open(Files_.Context, Name, OpenMode::ReadWrite, &File_);
  // Only EFI_NOT_FOUND shows that nothing is left; after another error the file may still exist,
  // so its name is kept in Left_.
  if (EFI_ERROR(Status)) {
    File_ = nullptr;
    if (Status != EFI_NOT_FOUND)
      Left_ = Name;
    return;
  }
  Drop(Name);
}

bool Writer::NameBackup(const CHAR16* Final) {
  UINTN Length = 0;
  while (Final[Length] != u'\0')
    ++Length;
  const UINTN Suffix = sizeof kBackupSuffix / sizeof kBackupSuffix[0]; // its end included
  if (Length + Suffix > sizeof Backup_ / sizeof Backup_[0])
    return false;
  for (UINTN I = 0; I < Length; ++I)
    Backup_[I] = Final[I];
  for (UINTN I = 0; I < Suffix; ++I)
    Backup_[Length + I] = kBackupSuffix[I];
  return true;
}

// Renames the file under Final, if any, to the backup name and keeps it open in Old (null when
// there was none). A refusal to rename is returned as it stands, for the caller to write in place.
EFI_STATUS Writer::SetAside(const CHAR16* Final, VOID** Old) {
  *Old = nullptr;
  VOID* File = nullptr;
  EFI_STATUS Status = Files_.Open(Files_.Context, Final, OpenMode::ReadWrite, &File);
  if (Status == EFI_NOT_FOUND)
    return EFI_SUCCESS;
  if (EFI_ERROR(Status))
    return Fail("old file", Status);
  UINT64 Size = 0;
  bool Folder = true;
  Status = Files_.Describe(Files_.Context, File, &Size, &Folder);
  if (EFI_ERROR(Status) || Folder) {
    Files_.Close(Files_.Context, File);
    return Fail("old file", EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED);
  }
  Status = Files_.Rename(Files_.Context, File, Backup_);
  if (EFI_ERROR(Status)) {
    Files_.Close(Files_.Context, File);
    return RenameRefused(Status) ? Status : Fail("rename", Status);
  }
  *Old = File;
  return EFI_SUCCESS;
}

// The old file, set aside, back under Final; where that fails it stays under the backup name.
void Writer::PutBack(VOID* Old, const CHAR16* Final) {
  if (Old == nullptr)
    return;
  if (Files_.Rename(Files_.Context, Old, Final) != EFI_SUCCESS)
    Left_ = Backup_;
  Files_.Close(Files_.Context, Old);
}

// The old file is renamed aside before the new one takes its name, and deleted only once the new
// one is there: a file system that renames over no existing file still never loses both.
EFI_STATUS Writer::Renamed(const CHAR16* Temporary, const CHAR16* Final, Producer Produce,
                           VOID* Context) {
  if (!NameBackup(Final))
    return Fail("old file", EFI_BAD_BUFFER_SIZE);
  EFI_STATUS Status = Remove(Temporary, "old temporary file");
  if (!EFI_ERROR(Status))
    Status = Remove(Backup_, "old temporary file");
  if (EFI_ERROR(Status))
    return Status;
  Status = Create(Temporary);
  if (!EFI_ERROR(Status) && !Renames_)
    Status = TryRename(Temporary);
  if (!EFI_ERROR(Status))
    Status = Fill(Produce, Context);
  VOID* Old = nullptr;
  if (!EFI_ERROR(Status))
    Status = SetAside(Final, &Old);
  if (!EFI_ERROR(Status))
    Status = Files_.Rename(Files_.Context, File_, Final);
  if (!EFI_ERROR(Status))
    Renames_ = true;
  if (RenameRefused(Status) && Old == nullptr && Step_ == nullptr) {
    Drop(Temporary);
    if (Left_ != nullptr)
      return Fail("rename", Status);
    Way_ = Way::Direct;
    return Direct(Final, Produce, Context);
  }
  if (EFI_ERROR(Status)) {
    Status = Fail("rename", Status);
    Drop(Temporary);
    PutBack(Old, Final);
    return Status;
  }
  Status = Files_.Close(Files_.Context, File_);
  File_ = nullptr;
  if (EFI_ERROR(Status)) {
    if (Old != nullptr)
      Files_.Close(Files_.Context, Old);
    Left_ = Old != nullptr ? Backup_ : nullptr;
    return Fail("close", Status);
  }
  if (Old != nullptr && Files_.Delete(Files_.Context, Old) != EFI_SUCCESS)
    Left_ = Backup_;
  return EFI_SUCCESS;
}

EFI_STATUS Writer::CheckSize(const CHAR16* Final) {
  VOID* File = nullptr;
  EFI_STATUS Status = Files_.Open(Files_.Context, Final, OpenMode::Read, &File);
  if (EFI_ERROR(Status))
    return Fail("size check", Status);
  UINT64 Size = 0;
  bool Folder = true;
  Status = Files_.Describe(Files_.Context, File, &Size, &Folder);
  Files_.Close(Files_.Context, File);
  if (EFI_ERROR(Status))
    return Fail("size check", Status);
  return Folder || Size != Written_ ? Fail("size check", EFI_VOLUME_FULL) : EFI_SUCCESS;
}

EFI_STATUS Writer::Direct(const CHAR16* Final, Producer Produce, VOID* Context) {
  EFI_STATUS Status = Remove(Final, "old file");
  if (EFI_ERROR(Status))
    return Status;
  Status = Make(Final, Produce, Context);
  if (EFI_ERROR(Status)) {
    Drop(Final);
    return Status;
  }
  Status = Files_.Close(Files_.Context, File_);
  File_ = nullptr;
  // After a failed close or check File_ is already null, so Erase has to open the file again by
  // name.
  Status = EFI_ERROR(Status) ? Fail("close", Status) : CheckSize(Final);
  if (EFI_ERROR(Status))
    Erase(Final);
  return Status;
}

EFI_STATUS Writer::Write(const CHAR16* Temporary, const CHAR16* Final, Producer Produce,
                         VOID* Context) {
  Step_ = nullptr;
  Left_ = nullptr;
  File_ = nullptr;
  return Way_ == Way::Direct ? Direct(Final, Produce, Context)
                             : Renamed(Temporary, Final, Produce, Context);
}

} // namespace wholefile
