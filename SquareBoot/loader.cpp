#include "loader.h"

#include <startup/globals.h>

namespace squareboot {
namespace {

// The child's argument list lives as long as the program: if the firmware refused to remove the
// protocol again, it still points at memory that stays valid.
constexpr UINTN kArgumentCapacity = 160;
constexpr UINTN kMaxArguments = 8;
CHAR16 gArgument[kArgumentCapacity];
CHAR16* gArgv[kMaxArguments + 1];
EFI_SHELL_PARAMETERS_PROTOCOL gParameters;

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Length[0] | (static_cast<UINTN>(Node->Length[1]) << 8);
}

// A device path is far shorter than this; a longer one is taken as having no end.
constexpr UINTN kMaxDevicePathBytes = 4096;

void PutNode(UINT8* At, UINT8 Type, UINT8 SubType, UINTN Length) {
  At[0] = Type;
  At[1] = SubType;
  At[2] = static_cast<UINT8>(Length & 0xFF);
  At[3] = static_cast<UINT8>(Length >> 8);
}

// The firmware's verification refused the image (Secure Boot), at load or deferred to its start.
bool Refusal(EFI_STATUS Status) {
  return Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION;
}

// An image StartImage refused (its status is then the firmware's, not the image's) is still
// loaded; one that ran and ended is not. Only "no such protocol" (or no such handle) shows that
// it ran: any other answer leaves it to UnloadImage, which refuses an image already gone.
bool StillLoaded(EFI_HANDLE Image) {
  VOID* Interface = nullptr;
  const EFI_STATUS Status = gBS->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  return Status != EFI_UNSUPPORTED && Status != EFI_INVALID_PARAMETER;
}

// Whether the firmware deleted Handle, with the shell parameters on it, when its image ended
// (U-Boot deletes a finished application's handle with all its protocols): only the firmware's own
// list of the handles that carry the protocol tells. When the list cannot be had, the handle is
// taken as still there.
bool HandleGone(EFI_HANDLE Handle) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  const EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                    nullptr, &Count, &Handles);
  if (Status == EFI_NOT_FOUND)
    return true;
  if (EFI_ERROR(Status) || Handles == nullptr)
    return false;
  bool Found = false;
  for (UINTN I = 0; I < Count && !Found; ++I)
    Found = Handles[I] == Handle;
  gBS->FreePool(Handles);
  return !Found;
}

} // namespace

EFI_DEVICE_PATH_PROTOCOL* FileDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Volume,
                                         const CHAR16* Path) {
  const auto* Bytes = reinterpret_cast<const UINT8*>(Volume);
  UINTN Prefix = 0;
  for (;;) {
    const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Bytes + Prefix);
    if (Node->Type == END_DEVICE_PATH_TYPE)
      break;
    const UINTN Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Prefix + Length > kMaxDevicePathBytes)
      return nullptr;
    Prefix += Length;
  }
  UINTN PathCharacters = 0;
  while (Path[PathCharacters] != u'\0')
    ++PathCharacters;
  const UINTN FileNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (PathCharacters + 1) * sizeof(CHAR16);
  if (FileNode > 0xFFFF)
    return nullptr;
  VOID* Memory = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData,
                                  Prefix + FileNode + sizeof(EFI_DEVICE_PATH_PROTOCOL), &Memory)))
    return nullptr;
  auto* Out = static_cast<UINT8*>(Memory);
  for (UINTN I = 0; I < Prefix; ++I)
    Out[I] = Bytes[I];
  PutNode(Out + Prefix, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNode);
  // Byte by byte: the node's string has no alignment.
  UINT8* Name = Out + Prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN I = 0; I <= PathCharacters; ++I) {
    Name[2 * I] = static_cast<UINT8>(Path[I] & 0xFF);
    Name[2 * I + 1] = static_cast<UINT8>(Path[I] >> 8);
  }
  PutNode(Out + Prefix + FileNode, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
          sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Memory);
}

namespace {

// Loads Path from V for Parent into Image; false, with what to report in Failure, when it
// cannot. A security violation may still give a handle, of an image loaded but never to be
// started: it is unloaded.
bool LoadFrom(EFI_HANDLE Parent, const Volume& V, const CHAR16* Path, EFI_HANDLE& Image,
              ChildResult& Failure) {
  EFI_DEVICE_PATH_PROTOCOL* FilePath = FileDevicePath(V.Path, Path);
  if (FilePath == nullptr) {
    Failure = {ChildOutcome::Failed, EFI_OUT_OF_RESOURCES, "device path", 0};
    return false;
  }
  Image = nullptr;
  const EFI_STATUS Status = gBS->LoadImage(false, Parent, FilePath, nullptr, 0, &Image);
  gBS->FreePool(FilePath);
  if (!EFI_ERROR(Status) && Image != nullptr)
    return true;
  if (Refusal(Status) && Image != nullptr)
    gBS->UnloadImage(Image);
  Failure = {Refusal(Status) ? ChildOutcome::Refused : ChildOutcome::Failed,
             EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR, "load", 0};
  return false;
}

// Starts Image; the exit data it may leave, which nothing here reads, is freed.
EFI_STATUS Start(EFI_HANDLE Image) {
  UINTN ExitDataSize = 0;
  CHAR16* ExitData = nullptr;
  const EFI_STATUS Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  if (ExitData != nullptr)
    gBS->FreePool(ExitData);
  return Status;
}

} // namespace

ChildResult RunChild(EFI_HANDLE Parent, const Volume& V, const CHAR16* Path,
                     const CHAR16* Command) {
  UINTN Length = 0;
  for (; Command[Length] != u'\0'; ++Length)
    if (Length + 1 == kArgumentCapacity)
      return {ChildOutcome::Failed, EFI_INVALID_PARAMETER, "argument list", 0};
  UINTN Argc = 0;
  for (UINTN I = 0; I <= Length; ++I) {
    const bool Space = Command[I] == u' ';
    gArgument[I] = Space ? u'\0' : Command[I];
    if (!Space && Command[I] != u'\0' && (I == 0 || Command[I - 1] == u' ')) {
      if (Argc == kMaxArguments)
        return {ChildOutcome::Failed, EFI_INVALID_PARAMETER, "argument list", 0};
      gArgv[Argc++] = &gArgument[I];
    }
  }
  gArgv[Argc] = nullptr;
  gParameters = {gArgv, Argc, nullptr, nullptr, nullptr};

  EFI_HANDLE Child = nullptr;
  ChildResult Failure{};
  if (!LoadFrom(Parent, V, Path, Child, Failure))
    return Failure;

  EFI_STATUS Status = gBS->InstallProtocolInterface(&Child, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                    EFI_NATIVE_INTERFACE, &gParameters);
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Child);
    return {ChildOutcome::Failed, Status, "shell parameters", 0};
  }
  const EFI_STATUS Exit = Start(Child);
  const bool NeverRan = EFI_ERROR(Exit) && StillLoaded(Child);
  // A finished application is unloaded by the firmware; the handle lives on until its last
  // protocol, this one, is removed, unless the firmware deleted it already. The list of handles
  // is asked only when the removal fails: a list that wrongly lacks the handle must not leave
  // the protocol on it.
  EFI_STATUS Removed =
      gBS->UninstallProtocolInterface(Child, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &gParameters);
  if (EFI_ERROR(Removed) && HandleGone(Child))
    Removed = EFI_SUCCESS;
  if (NeverRan) {
    gBS->UnloadImage(Child);
    return {Refusal(Exit) ? ChildOutcome::Refused : ChildOutcome::Failed, Exit, "start", 0};
  }
  return {ChildOutcome::Ran, Exit, "start", EFI_ERROR(Removed) ? Removed : 0};
}

ChildResult StartDriver(EFI_HANDLE Parent, const Volume& V, const CHAR16* Path) {
  EFI_HANDLE Driver = nullptr;
  ChildResult Failure{};
  if (!LoadFrom(Parent, V, Path, Driver, Failure))
    return Failure;
  const EFI_STATUS Status = Start(Driver);
  if (!EFI_ERROR(Status))
    return {ChildOutcome::Ran, Status, "start", 0};
  // A driver whose entry point failed is unloaded by the firmware; one it never started is not.
  if (StillLoaded(Driver))
    gBS->UnloadImage(Driver);
  return {Refusal(Status) ? ChildOutcome::Refused : ChildOutcome::Failed, Status, "start", 0};
}

} // namespace squareboot
