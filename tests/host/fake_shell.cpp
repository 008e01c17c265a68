/*
 * Serves the shell's file calls from maps in memory. The constructor fills the protocol with
 * static functions and registers it with the firmware; as those functions are given no object,
 * they reach the live Shell through gShell. An open hands out the address of a Handle that
 * Handles_ owns, and the other calls look that address up before using it, so a closed or made-up
 * handle is recorded as a fault and refused, not dereferenced. Files, Folders and ReadOnly are
 * keyed by full path, so a test can fill them beforehand and inspect them afterwards.
 */
#include "fake_shell.h"

#include <cstring>

namespace fake {
namespace {

// Set by the constructor and cleared by the destructor, so keep one Shell alive at a time: a
// second would take over the calls.
Shell* gShell;

// Keeps the separator: "fs0:\a\b.txt" gives "fs0:\a\" and a bare "b.txt" gives "". An entry in
// Folders must therefore end in its separator to count as the parent of a new file.
std::u16string Folder(const std::u16string& Path) {
  const size_t End = Path.find_last_of(u"\\/:");
  return End == std::u16string::npos ? u"" : Path.substr(0, End + 1);
}

// A volume's root folder, which always exists: "", "fs0:" or "fs0:\\".
bool Root(const std::u16string& Folder) {
  return Folder.empty() || Folder.back() == u':' ||
         (Folder.size() >= 2 && Folder[Folder.size() - 2] == u':');
}

} // namespace

Shell::Shell(Firmware& F) : F_(F) {
  gShell = this;
  Protocol.GetFileInfo = GetFileInfo;
  Protocol.SetFileInfo = SetFileInfo;
  Protocol.OpenFileByName = OpenFileByName;
  Protocol.CloseFile = CloseFile;
  Protocol.WriteFile = WriteFile;
  Protocol.DeleteFile = DeleteFile;
  Protocol.FlushFile = FlushFile;
  F.Protocols[GuidText(EFI_SHELL_PROTOCOL_GUID)] = &Protocol;
}

Shell::~Shell() {
  gShell = nullptr;
}

Shell& Shell::Current() {
  return *gShell;
}

Shell::Handle* Shell::Find(SHELL_FILE_HANDLE H) {
  auto Found = Handles_.find(H);
  if (Found == Handles_.end()) {
    F_.Faults.push_back("shell file function on a handle not open");
    return nullptr;
  }
  return Found->second.get();
}

EFI_FILE_INFO* EFIAPI Shell::GetFileInfo(SHELL_FILE_HANDLE H) {
  Shell& S = Current();
  S.Calls.push_back("GetFileInfo");
  const Handle* File = S.Find(H);
  if (File == nullptr)
    return nullptr;
  const std::u16string Name = File->Path.substr(Folder(File->Path).size());
  // The fixed part, then the name with its terminator: "a.txt" adds 12 bytes. The caller owns the
  // block.
  const UINTN Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  VOID* Memory = nullptr;
  if (EFI_ERROR(Firmware::AllocatePool(EfiBootServicesData, Size, &Memory)))
    return nullptr;
  std::memset(Memory, 0, Size);
  auto* Info = static_cast<EFI_FILE_INFO*>(Memory);
  Info->Size = Size;
  // Folders is asked first because Files[] on a folder's path would add an empty file there.
  const bool IsFolder = S.Folders.count(File->Path) != 0;
  Info->FileSize = IsFolder ? 0 : S.Files[File->Path].size();
  Info->PhysicalSize = Info->FileSize;
  Info->CreateTime = {2026, 12, 22, 10, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  Info->Attribute = (IsFolder ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) |
                    (S.ReadOnly.count(File->Path) ? EFI_FILE_READ_ONLY : 0);
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  return Info;
}

// Renames within the file's folder; no other change is made.
EFI_STATUS EFIAPI Shell::SetFileInfo(SHELL_FILE_HANDLE H, const EFI_FILE_INFO* Info) {
  Shell& S = Current();
  S.Calls.push_back("SetFileInfo");
  Handle* File = S.Find(H);
  if (File == nullptr || Info == nullptr || Info->Size < SIZE_OF_EFI_FILE_INFO + 2)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(S.SetInfoStatus))
    return S.SetInfoStatus;
  // Counts the terminator, so "b.txt" needs 6. A mismatch is recorded for the test and the rename
  // still goes on.
  const size_t Characters = (Info->Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  const std::u16string Name(Info->FileName, std::char_traits<char16_t>::length(Info->FileName));
  if (Name.size() + 1 != Characters)
    S.F_.Faults.push_back("SetFileInfo whose Size does not match its name");
  if (Info->FileSize != S.Files[File->Path].size())
    S.F_.Faults.push_back("SetFileInfo that changes the file's size");
  const std::u16string To = Folder(File->Path) + Name;
  // Must come before the check for an existing target, which would find the file itself and deny
  // the rename.
  if (To == File->Path)
    return EFI_SUCCESS;
  if (Name.find_first_of(u"\\/:") != std::u16string::npos)
    return EFI_INVALID_PARAMETER;
  if (S.Files.count(To) != 0 || S.Folders.count(To) != 0)
    return EFI_ACCESS_DENIED;
  S.Files[To] = std::move(S.Files[File->Path]);
  S.Files.erase(File->Path);
  File->Path = To;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Shell::OpenFileByName(const CHAR16* Name, SHELL_FILE_HANDLE* Out, UINT64 Mode) {
  Shell& S = Current();
  S.Calls.push_back("OpenFileByName");
  if (Name == nullptr || Out == nullptr)
    return EFI_INVALID_PARAMETER;
  const std::u16string Path(Name);
  const bool Write = (Mode & EFI_FILE_MODE_WRITE) != 0;
  const bool Exists = S.Files.count(Path) != 0 || S.Folders.count(Path) != 0;
  if (!Exists) {
    if ((Mode & EFI_FILE_MODE_CREATE) == 0)
      return EFI_NOT_FOUND;
    const std::u16string Parent = Folder(Path);
    if (!Root(Parent) && S.Folders.count(Parent) == 0)
      return EFI_NOT_FOUND;
    if (EFI_ERROR(S.CreateStatus))
      return S.CreateStatus;
    // Adds an empty file. An existing file is not truncated: its new handle starts at 0 and writes
    // over the old bytes.
    S.Files[Path];
  } else if (Write && S.ReadOnly.count(Path) != 0) {
    return EFI_ACCESS_DENIED;
  }
  auto File = std::make_unique<Handle>();
  File->Path = Path;
  File->Write = Write;
  *Out = File.get();
  // std::move is only a cast, so File.get() still gives the key; the assignment then empties File.
  S.Handles_[File.get()] = std::move(File);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Shell::CloseFile(SHELL_FILE_HANDLE H) {
  Shell& S = Current();
  S.Calls.push_back("CloseFile");
  if (S.Find(H) == nullptr)
    return EFI_INVALID_PARAMETER;
  S.Handles_.erase(H);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Shell::WriteFile(SHELL_FILE_HANDLE H, UINTN* Size, VOID* Buffer) {
  Shell& S = Current();
  S.Calls.push_back("WriteFile");
  Handle* File = S.Find(H);
  if (File == nullptr || Size == nullptr || (Buffer == nullptr && *Size != 0))
    return EFI_INVALID_PARAMETER;
  if (!File->Write || S.Folders.count(File->Path) != 0)
    return EFI_ACCESS_DENIED;
  std::vector<uint8_t>& Bytes = S.Files[File->Path];
  // With 10 bytes to write and 6 left, Fits is 6 and the call reports 6 and returns FullStatus.
  // With LosesHalf too, only 3 are stored, but 6 are still reported and taken from SpaceLeft.
  const uint64_t Fits = *Size < S.SpaceLeft ? *Size : S.SpaceLeft;
  const uint64_t Kept = S.LosesHalf ? Fits / 2 : Fits;
  if (Bytes.size() < File->Position + Kept)
    Bytes.resize(File->Position + Kept);
  if (Kept != 0)
    std::memcpy(Bytes.data() + File->Position, Buffer, Kept);
  File->Position += Kept;
  S.SpaceLeft -= Fits;
  const bool Full = Fits < *Size;
  *Size = static_cast<UINTN>(Fits);
  return Full ? S.FullStatus : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Shell::DeleteFile(SHELL_FILE_HANDLE H) {
  Shell& S = Current();
  S.Calls.push_back("DeleteFile");
  Handle* File = S.Find(H);
  if (File == nullptr)
    return EFI_INVALID_PARAMETER;
  // Copied, because erasing the handle destroys the string it holds.
  const std::u16string Path = File->Path;
  S.Handles_.erase(H); // closed, deleted or not
  // A warning status is not an error to EFI_ERROR, so a caller must compare it explicitly to
  // notice that the file remains.
  if (S.DeleteFails || S.ReadOnly.count(Path) != 0)
    return EFI_WARN_DELETE_FAILURE;
  if (S.Files.erase(Path) == 0)
    S.Folders.erase(Path);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Shell::FlushFile(SHELL_FILE_HANDLE H) {
  Shell& S = Current();
  S.Calls.push_back("FlushFile");
  if (S.Find(H) == nullptr)
    return EFI_INVALID_PARAMETER;
  return S.FlushStatus;
}

} // namespace fake
