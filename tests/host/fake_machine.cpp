/*
 * Plays the UEFI firmware around a boot loader under test: static functions are put into the boot,
 * runtime, console, graphics and file tables, backed by handles, events, graphics modes and two
 * in-memory volumes. The services get no pointer to the machine, so they find it through one
 * global, and only one Machine may live at a time. Each service runs its work through Serve, which
 * logs the call and its return and can inject a status. Requests such as loads, timers and resets
 * are recorded, and misuse such as reading a closed file goes to the firmware's Faults. The
 * counting methods then tell a test what the loader left behind, leaving out what it was refused
 * to remove.
 */
#include "fake_machine.h"

#include "reference.h"

#include <startup/globals.h>

#include <algorithm>
#include <cstring>

namespace fake {
namespace {

// Not owned: set by the constructor, null again after the destructor.
Machine* gMachine;

// Records a call of Name as the firmware's own services are (its return in place before any call
// it makes itself), and fails it as F.Inject says.
template <typename Work> EFI_STATUS Serve(Firmware& F, const char* Name, const Work& Do) {
  // The slot is taken before the work runs, since the work may add calls of its own (a started
  // child using services, say). The return is therefore stored by Index and not at the back.
  const size_t Index = F.Calls.size();
  F.Calls.push_back(Name);
  F.Returns.push_back(EFI_SUCCESS);
  const Injection& I = F.Inject;
  // I.Call counts from 1 and 0 turns injection off. With Call 3, the call at Index 2 is hit; with
  // FromThereOn, Index 3 and later are hit too.
  const bool Hit = I.Call != 0 && (Index + 1 == I.Call || (I.FromThereOn && Index + 1 > I.Call));
  EFI_STATUS Status;
  // An injected error replaces the work, so the service changes nothing in its body. What a
  // service records before Serve is still recorded.
  if (Hit && EFI_ERROR(I.Status)) {
    Status = I.Status;
  } else {
    Status = Do();
    // An injected status that is no error, such as a warning, comes after the work is done, and
    // does not hide an error the work gave itself.
    if (Hit && !EFI_ERROR(Status))
      Status = I.Status;
  }
  F.Returns[Index] = Status;
  return Status;
}

// std::tolower is undefined for negative values other than EOF, hence the cast of each char to
// unsigned char first.
std::string Lower(std::string Text) {
  for (char& C : Text)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

// Null gives an empty string. Characters from 0x80 up all become '?', so names that differ only in
// those are the same name here.
std::string Narrow(const CHAR16* Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; ++Text)
    Out += static_cast<char>(*Text < 0x80 ? *Text : '?');
  return Out;
}

// "\A\b" -> "\a\b"; a leading separator is optional, the root is "".
std::string Key(const std::string& Path) {
  // "EFI\BOOT\" becomes "\efi\boot". Trailing separators go first, so "\" ends up as "" and gets
  // no separator put back.
  std::string Out = Lower(Path);
  while (!Out.empty() && Out.back() == '\\')
    Out.pop_back();
  if (!Out.empty() && Out.front() != '\\')
    Out = "\\" + Out;
  return Out;
}

// "\efi\boot" gives "\efi", and "\efi" gives "", the root. The root is its own parent, which List
// has to allow for.
std::string Parent(const std::string& Key) {
  return Key.substr(0, Key.rfind('\\') == std::string::npos ? 0 : Key.rfind('\\'));
}

// Keeps the case as given: keys are lower case, while Names holds what a directory read shows.
std::string BaseName(const std::string& Path) {
  const size_t At = Path.rfind('\\');
  return At == std::string::npos ? Path : Path.substr(At + 1);
}

// In bytes, with the terminating null: "a.b" needs 4 characters, 8 bytes, after the fixed part.
UINTN InfoSize(const std::string& Name) {
  return SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
}

// Info must have room for InfoSize(Name) bytes, which the callers check first. The fields not set
// below, the times among them, read as zero.
void FillInfo(EFI_FILE_INFO* Info, const Node& N, const std::string& Name) {
  std::memset(Info, 0, InfoSize(Name));
  Info->Size = InfoSize(Name);
  Info->FileSize = N.Data.size();
  Info->PhysicalSize = N.Data.size();
  Info->Attribute = N.Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  for (size_t I = 0; I < Name.size(); ++I)
    Info->FileName[I] = static_cast<CHAR16>(Name[I]);
  Info->FileName[Name.size()] = 0;
}

// An empty End matches nothing, so an unset FailWritesTo or LoseWritesTo touches no write. Case
// counts.
bool EndsWith(const std::string& Name, const std::string& End) {
  return !End.empty() && Name.size() >= End.size() &&
         Name.compare(Name.size() - End.size(), End.size(), End) == 0;
}

// Tag is the one byte that differs between two volumes' paths, so it alone tells the stick from
// the disk in LoadImage.
std::vector<uint8_t> DevicePathOf(uint8_t Tag) {
  // A made-up hardware node (vendor-defined, one byte of data) and the end node.
  return {0x01, 0x04, 0x05, 0x00, Tag, 0x7F, 0xFF, 0x04, 0x00};
}

} // namespace

// One handle given out by OpenVolume or File.Open. Protocol must stay the first member, because
// Using casts the protocol pointer it gets back to a File. Closing does not free the object, so a
// late call on it can still be recognised and reported.
struct Machine::File {
  EFI_FILE_PROTOCOL Protocol{};
  Volume* Where = nullptr;
  std::string Path; // key
  // A byte offset in a file; in a directory, the index of the next entry to read.
  UINT64 Position = 0;
  bool Writable = false;
  // Cleared only when the work of a Close or Delete really ran; an injected error leaves it true
  // and sets CloseTried alone.
  bool Open = true;
  bool CloseTried = false; // a Close or Delete, refused or not
};

// The root is stored under the empty key. AddDirectory's recursion ends there, and it can be
// opened and listed like any directory.
Volume::Volume(std::string L) : Label(std::move(L)) {
  Nodes[""] = Node{true, {}};
  Names[""] = "";
}

// Makes missing parents first, from the key, so those get lower-case names: "\EFI\BOOT" on an
// empty volume gives "efi" holding "BOOT". The root is left as it is.
void Volume::AddDirectory(const std::string& Path) {
  const std::string K = Key(Path);
  if (K.empty())
    return;
  if (!Has(Parent(K)))
    AddDirectory(Parent(K));
  Nodes[K] = Node{true, {}};
  Names[K] = BaseName(Path);
}

// Replaces a file already there. A path with no separator has the root as its parent, which exists
// from the start, so the substr below is not reached for it.
void Volume::AddFile(const std::string& Path, const std::string& Data) {
  const std::string K = Key(Path);
  if (!Has(Parent(K)))
    AddDirectory(Path.substr(0, Path.rfind('\\')));
  Nodes[K] = Node{false, Data};
  Names[K] = BaseName(Path);
}

bool Volume::Has(const std::string& Path) const {
  return Nodes.count(Key(Path)) != 0;
}

const Node* Volume::Find(const std::string& Path) const {
  auto Found = Nodes.find(Key(Path));
  return Found == Nodes.end() ? nullptr : &Found->second;
}

// Gives the keys of the direct children, not their shown names. The empty path is skipped because
// the root, being its own parent, would otherwise list itself.
std::vector<std::string> Volume::List(const std::string& Directory) const {
  const std::string K = Key(Directory);
  std::vector<std::string> Out;
  for (const auto& [Path, N] : Nodes)
    if (!Path.empty() && Parent(Path) == K)
      Out.push_back(Path);
  return Out;
}

// Overwrites entries in tables the Firmware owns, and those not named here keep what it put there.
// The Firmware must outlive the machine, which holds a reference to it.
Machine::Machine(Firmware& Firmware) : F(Firmware) {
  gMachine = this;
  StickHandle = NewHandle();
  DiskHandle = NewHandle();
  EFI_BOOT_SERVICES* BS = F.SystemTable()->BootServices;
  BS->HandleProtocol = HandleProtocol;
  BS->LoadImage = LoadImage;
  BS->StartImage = StartImage;
  BS->UnloadImage = UnloadImage;
  BS->InstallProtocolInterface = InstallProtocolInterface;
  BS->UninstallProtocolInterface = UninstallProtocolInterface;
  BS->LocateHandleBuffer = LocateHandleBuffer;
  BS->CreateEvent = CreateEvent;
  BS->SetTimer = SetTimer;
  BS->WaitForEvent = WaitForEvent;
  BS->CloseEvent = CloseEvent;
  BS->SetWatchdogTimer = SetWatchdogTimer;
  Runtime_.ResetSystem = ResetSystem;
  Runtime_.GetTime = GetTime;
  F.SystemTable()->RuntimeServices = &Runtime_;
  // The global and the system table must both point at the fake table, so that code using either
  // one reaches the same services.
  gRT = &Runtime_;

  F.ConOut.Protocol.ClearScreen = ClearScreen;
  F.ConOut.Protocol.EnableCursor = EnableCursor;
  F.ConOut.Protocol.SetAttribute = SetAttribute;
  F.ConIn.Reset = InputReset;
  F.ConIn.ReadKeyStroke = ReadKeyStroke;
  // This event is not in Events_: WaitForEvent accepts it by its address, and LiveEvents does not
  // count it.
  F.ConIn.WaitForKey = &KeyEvent_;
  F.Graphics.QueryMode = QueryMode;
  F.Graphics.SetMode = SetMode;

  // The stick's device path gets tag 1 and the disk's gets tag 2.
  int Tag = 1;
  for (auto [V, H] : {std::pair{&Stick, StickHandle}, std::pair{&Disk, DiskHandle}}) {
    V->FileSystem.OpenVolume = OpenVolume;
    V->DevicePath = DevicePathOf(static_cast<uint8_t>(Tag++));
    Handles_[H][GuidText(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)] = &V->FileSystem;
    Handles_[H][GuidText(EFI_DEVICE_PATH_PROTOCOL_GUID)] = V->DevicePath.data();
  }
  LoadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  // The loader sees itself as started from the stick, which is also the only volume LoadImage
  // loads from.
  LoadedImage_.DeviceHandle = StickHandle;
  Handles_[F.ImageHandle()][GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID)] = &LoadedImage_;
  // The default child draws the reference picture in the current mode and succeeds. It captures
  // this, so the machine must stay at its address.
  Child = [this](EFI_HANDLE) {
    PaintPicture();
    return EFI_STATUS{0};
  };
}

// From here on the services have no machine to act on, so the firmware's tables must not be called
// until another one is built.
Machine::~Machine() {
  gMachine = nullptr;
}

Machine& Machine::Current() {
  return *gMachine;
}

// A handle is the address of a heap object kept in HandleObjects_, even after the handle is
// deleted from Handles_. An address is thus not handed out twice, and a stale handle cannot pass
// for a new one.
EFI_HANDLE Machine::NewHandle() {
  HandleObjects_.push_back(std::make_unique<int>(0));
  return HandleObjects_.back().get();
}

// Start must be an index into List, or Modes_.at throws; an empty list therefore throws too.
// Select comes last because it reads Modes_.
void Machine::SetModes(std::vector<Mode> List, UINT32 Start) {
  Modes_ = std::move(List);
  F.GraphicsMode.MaxMode = static_cast<UINT32>(Modes_.size());
  Select(Start);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Machine::Information(UINT32 Number) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  const Mode& M = Modes_.at(Number);
  Info.HorizontalResolution = M.Width;
  Info.VerticalResolution = M.Height;
  // 0 stands for rows without padding, so a mode 800 wide that leaves it 0 reports 800.
  Info.PixelsPerScanLine = M.PixelsPerScanLine != 0 ? M.PixelsPerScanLine : M.Width;
  Info.PixelFormat = M.Format;
  Info.PixelInformation = M.Masks;
  return Info;
}

void Machine::Select(UINT32 Number) {
  F.SetGraphicsMode(Modes_.at(Number).Width, Modes_[Number].Height);
  // Written after SetGraphicsMode, so that the mode's own stride, format and masks are what stands
  // at the end.
  F.GraphicsInfo = Information(Number);
  F.GraphicsMode.Mode = Number;
}

void Machine::PaintPicture() {
  F.FrameBuffer =
      reference::Picture(F.GraphicsInfo.HorizontalResolution, F.GraphicsInfo.VerticalResolution);
}

// Counts files the code leaked. One whose Close or Delete was refused is not counted, as the code
// did try.
int Machine::OpenFiles() const {
  return static_cast<int>(std::count_if(Files_.begin(), Files_.end(), [](const auto& File) {
    return File->Open && !File->CloseTried;
  }));
}

// An event whose close was refused is still in Events_, but is not held against the code.
int Machine::LiveEvents() const {
  int Count = 0;
  for (const auto& [Id, E] : Events_)
    Count += RefusedEventCloses_.count(Id) == 0 ? 1 : 0;
  return Count;
}

int Machine::ChildHandlesThere() const {
  int Count = 0;
  for (EFI_HANDLE H : Children_)
    Count += Handles_.count(H) != 0 ? 1 : 0;
  return Count;
}

// Counts only children the code could still have removed. With three handles present, one whose
// unload was refused and one a resident driver, ChildHandlesThere gives 3 and this gives 1.
int Machine::LiveChildHandles() const {
  int Count = 0;
  for (EFI_HANDLE H : Children_)
    Count +=
        Handles_.count(H) != 0 && RefusedRemovals_.count(H) == 0 && Resident_.count(H) == 0 ? 1 : 0;
  return Count;
}

bool Machine::HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  return Protocol(Handle, Guid) != nullptr;
}

// An unknown handle and a missing protocol both give null, so an interface installed as null reads
// as absent.
VOID* Machine::Protocol(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  auto H = Handles_.find(Handle);
  if (H == Handles_.end())
    return nullptr;
  auto P = H->second.find(GuidText(Guid));
  return P == H->second.end() ? nullptr : P->second;
}

EFI_STATUS EFIAPI Machine::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid,
                                          VOID** Interface) {
  Machine& M = Current();
  return Serve(M.F, "HandleProtocol", [&]() -> EFI_STATUS {
    VOID* Found = M.Protocol(Handle, *Guid);
    if (Found == nullptr)
      return EFI_UNSUPPORTED;
    *Interface = Found;
    return EFI_SUCCESS;
  });
}

// Children share the loader's own LoadedImage_ object, so a field written through a child's
// protocol shows on the loader's as well.
EFI_HANDLE Machine::NewChild() {
  EFI_HANDLE Handle = NewHandle();
  Children_.insert(Handle);
  Handles_[Handle][GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID)] = &LoadedImage_;
  return Handle;
}

// The path is parsed and noted in Loads before Serve, so an attempt that injection fails is seen
// too. Path must be a well-formed device path: the walk trusts each node's length to be over zero.
EFI_STATUS EFIAPI Machine::LoadImage(BOOLEAN, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL* Path,
                                     VOID* Source, UINTN, EFI_HANDLE* Handle) {
  Machine& M = Current();
  auto* Bytes = reinterpret_cast<const uint8_t*>(Path);
  size_t At = 0;
  Load L{"", false};
  // Walk to the file path node; what comes before it must be the stick's own path.
  while (!(Bytes[At] == MEDIA_DEVICE_PATH && Bytes[At + 1] == MEDIA_FILEPATH_DP) &&
         Bytes[At] != END_DEVICE_PATH_TYPE)
    At += Bytes[At + 2] | (Bytes[At + 3] << 8);
  // The stick's path is a 5-byte node and a 4-byte end node, 9 bytes. The walk stops at 5, 5 + 4
  // matches 9, and the first 5 bytes are compared. The disk's path has the same length but fails
  // on the tag.
  L.OnStick = At + 4 == M.Stick.DevicePath.size() &&
              std::equal(Bytes, Bytes + At, M.Stick.DevicePath.begin());
  if (Bytes[At] == MEDIA_DEVICE_PATH) {
    // The length, low byte first, includes the 4-byte header, so the text starts at At + 4. It
    // ends at a null character or at the node's end, whichever comes first.
    const size_t Length = Bytes[At + 2] | (Bytes[At + 3] << 8);
    for (size_t I = At + 4; I + 1 < At + Length && (Bytes[I] | Bytes[I + 1]) != 0; I += 2)
      L.Path += static_cast<char>(Bytes[I]);
    const uint8_t* End = Bytes + At + Length;
    if (End[0] != END_DEVICE_PATH_TYPE || End[1] != END_ENTIRE_DEVICE_PATH_SUBTYPE)
      M.F.Faults.push_back("LoadImage: no end node after the file path");
  }
  M.Loads.push_back(L);
  if (Parent != M.F.ImageHandle() || Source != nullptr)
    M.F.Faults.push_back("LoadImage: not from the loader's own image, by path");
  return Serve(M.F, "LoadImage", [&]() -> EFI_STATUS {
    const Node* N = M.Stick.Find(L.Path);
    if (!L.OnStick || N == nullptr || N->Directory)
      return EFI_NOT_FOUND;
    // With RefusalHandle set, the error still comes with a handle, which counts as a live child
    // until the caller unloads it.
    if (M.Refusal != EFI_SUCCESS) {
      if (M.RefusalHandle)
        *Handle = M.NewChild();
      return M.Refusal;
    }
    *Handle = M.NewChild();
    M.Paths_[*Handle] = L.Path;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::StartImage(EFI_HANDLE Handle, UINTN* ExitDataSize, CHAR16**) {
  Machine& M = Current();
  return Serve(M.F, "StartImage", [&]() -> EFI_STATUS {
    // An image starts once: a second start is a fault, even for a driver that stayed resident.
    if (M.Children_.count(Handle) == 0 || !M.HasProtocol(Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID) ||
        M.Started_[Handle]) {
      M.F.Faults.push_back("StartImage of an image not loaded");
      return EFI_INVALID_PARAMETER;
    }
    // Refused before it runs: it stays loaded, to be unloaded by the caller.
    if (EFI_ERROR(M.StartRefusal))
      return M.StartRefusal;
    // Set before the child runs, because InstallProtocolInterface reads it for any call made
    // meanwhile.
    M.Started_[Handle] = true;
    // Copied before the child runs, so the record does not depend on how long the caller keeps its
    // strings.
    std::vector<std::u16string> Arguments;
    if (auto* P = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(
            M.Protocol(Handle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID)))
      for (UINTN I = 0; I < P->Argc; ++I)
        Arguments.push_back(P->Argv[I]);
    M.ChildArguments.push_back(Arguments);
    const EFI_STATUS Status = M.Child(Handle);
    // Calls each event's Notify after the child returns, whatever timer was set. A Notify must not
    // close events, since that would disturb this walk over Events_.
    for (int I = 0; I < M.SignalsPerStart; ++I)
      for (auto& [Id, E] : M.Events_)
        if (E->Notify != nullptr)
          E->Notify(Id, E->Context);
    if (ExitDataSize != nullptr)
      *ExitDataSize = 0;
    // A driver that succeeds stays loaded with all its protocols. A driver that fails is treated
    // below like an application. The lookup uses the path as LoadImage got it.
    if (!EFI_ERROR(Status) && M.Drivers.count(M.Paths_[Handle]) != 0) {
      M.Resident_.insert(Handle);
      return Status;
    }
    // An application is unloaded when it ends; its handle stays while other protocols are on it,
    // unless the firmware deletes it.
    M.Handles_[Handle].erase(GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID));
    // With shell parameters still installed, the handle stays until they are uninstalled. With
    // DeletesChildHandle it goes at once, and a later uninstall gets EFI_INVALID_PARAMETER.
    if (M.Handles_[Handle].empty() || M.DeletesChildHandle)
      M.Handles_.erase(Handle);
    return Status;
  });
}

EFI_STATUS EFIAPI Machine::UnloadImage(EFI_HANDLE Handle) {
  Machine& M = Current();
  const EFI_STATUS Status = Serve(M.F, "UnloadImage", [&]() -> EFI_STATUS {
    if (M.Children_.count(Handle) == 0 || !M.HasProtocol(Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
      M.F.Faults.push_back("UnloadImage of an image not loaded");
      return EFI_INVALID_PARAMETER;
    }
    // Takes the handle with every protocol on it, so the code's own protocols have to be
    // uninstalled before this call.
    M.Handles_.erase(Handle);
    M.Unloaded.push_back(Handle);
    return EFI_SUCCESS;
  });
  // Done outside Serve so that an injected error is noted too; LiveChildHandles then leaves the
  // handle out.
  if (EFI_ERROR(Status))
    M.RefusedRemovals_.insert(Handle);
  return Status;
}

EFI_STATUS EFIAPI Machine::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Guid,
                                                    EFI_INTERFACE_TYPE, VOID* Interface) {
  Machine& M = Current();
  return Serve(M.F, "InstallProtocolInterface", [&]() -> EFI_STATUS {
    // A handle made here for the caller is counted among the children, so it shows as left over
    // until its last protocol is removed.
    if (*Handle == nullptr) {
      *Handle = M.NewHandle();
      M.Children_.insert(*Handle);
    }
    // Without this check, the Handles_[*Handle] below would quietly bring back a handle deleted
    // when its image ended.
    if (M.Handles_.count(*Handle) == 0 && M.Children_.count(*Handle) != 0 && M.Started_[*Handle])
      return EFI_INVALID_PARAMETER; // a handle already gone
    if (M.HasProtocol(*Handle, *Guid))
      return EFI_INVALID_PARAMETER;
    M.Handles_[*Handle][GuidText(*Guid)] = Interface;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Guid,
                                                      VOID* Interface) {
  Machine& M = Current();
  const EFI_STATUS Status = Serve(M.F, "UninstallProtocolInterface", [&]() -> EFI_STATUS {
    if (M.Handles_.count(Handle) == 0)
      return EFI_INVALID_PARAMETER; // what U-Boot answers for a handle it deleted
    // The interface must be the very pointer installed. The null test is needed because Protocol
    // gives null for a missing one, which a null Interface would match.
    if (M.Protocol(Handle, *Guid) != Interface || Interface == nullptr)
      return EFI_NOT_FOUND;
    if (EFI_ERROR(M.UninstallRefusal))
      return M.UninstallRefusal;
    M.Handles_[Handle].erase(GuidText(*Guid));
    // A handle lives only as long as it has a protocol; removing the last one deletes it.
    if (M.Handles_[Handle].empty())
      M.Handles_.erase(Handle);
    return EFI_SUCCESS;
  });
  if (EFI_ERROR(Status))
    M.RefusedRemovals_.insert(Handle);
  return Status;
}

// ByProtocol only; the buffer is the firmware's pool, which the caller frees.
EFI_STATUS EFIAPI Machine::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Guid,
                                              VOID* Key, UINTN* Count, EFI_HANDLE** Buffer) {
  Machine& M = Current();
  return Serve(M.F, "LocateHandleBuffer", [&]() -> EFI_STATUS {
    std::vector<EFI_HANDLE> Found;
    for (const auto& [Handle, Protocols] : M.Handles_)
      if (Protocols.count(GuidText(*Guid)) != 0)
        Found.push_back(Handle);
    if (Type != ByProtocol || Key != nullptr || Count == nullptr || Buffer == nullptr)
      return EFI_INVALID_PARAMETER;
    // No match is an error and not an empty list, so there is no buffer to free.
    if (Found.empty())
      return EFI_NOT_FOUND;
    VOID* Memory = nullptr;
    const EFI_STATUS Status =
        Firmware::AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory);
    if (EFI_ERROR(Status))
      return Status;
    std::copy(Found.begin(), Found.end(), static_cast<EFI_HANDLE*>(Memory));
    *Buffer = static_cast<EFI_HANDLE*>(Memory);
    *Count = Found.size();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::CreateEvent(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY Notify, VOID* Context,
                                       EFI_EVENT* Out) {
  Machine& M = Current();
  return Serve(M.F, "CreateEvent", [&]() -> EFI_STATUS {
    // The event's address serves as its EFI_EVENT. Events_ owns the object on the heap, so that
    // address holds until CloseEvent.
    auto E = std::make_unique<Event>(Event{Type, Notify, Context});
    *Out = E.get();
    M.Events_[*Out] = std::move(E);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::SetTimer(EFI_EVENT E, EFI_TIMER_DELAY Type, UINT64 Time) {
  Machine& M = Current();
  // Noted before the event is checked, so refused requests are in the list as well.
  M.Timers.push_back({Type, Time});
  return Serve(M.F, "SetTimer", [&]() -> EFI_STATUS {
    return M.Events_.count(E) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  });
}

EFI_STATUS EFIAPI Machine::WaitForEvent(UINTN Count, EFI_EVENT* List, UINTN* Index) {
  Machine& M = Current();
  return Serve(M.F, "WaitForEvent", [&]() -> EFI_STATUS {
    // Returns at once without waiting. One unknown event refuses the whole list. Count must be at
    // least 1: WaitIndex 1 with a list of one gives min(1, 0), so index 0.
    for (UINTN I = 0; I < Count; ++I)
      if (List[I] != &M.KeyEvent_ && M.Events_.count(List[I]) == 0)
        return EFI_INVALID_PARAMETER;
    *Index = std::min(M.WaitIndex, Count - 1);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::CloseEvent(EFI_EVENT E) {
  Machine& M = Current();
  const EFI_STATUS Status = Serve(M.F, "CloseEvent", [&]() -> EFI_STATUS {
    return M.Events_.erase(E) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  });
  // Only an event still there is marked as refused, which means an injected error. Closing an
  // unknown event, or one twice, just fails.
  if (EFI_ERROR(Status) && M.Events_.count(E) != 0)
    M.RefusedEventCloses_.insert(E);
  return Status;
}

EFI_STATUS EFIAPI Machine::SetWatchdogTimer(UINTN Timeout, UINT64, UINTN, CHAR16*) {
  Machine& M = Current();
  M.Watchdogs.push_back(Timeout);
  return Serve(M.F, "SetWatchdogTimer", [] { return EFI_SUCCESS; });
}

// Returns to the caller, where real firmware would not, so the code after a reset runs in tests.
VOID EFIAPI Machine::ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID*) {
  Machine& M = Current();
  M.Resets.push_back(Type);
  Serve(M.F, "ResetSystem", [] { return EFI_SUCCESS; });
}

// A volume is known by the address of its FileSystem member. OpenVolume uses the result unchecked,
// so it must be given one of these two.
Volume* Machine::VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem) {
  if (FileSystem == &Stick.FileSystem)
    return &Stick;
  if (FileSystem == &Disk.FileSystem)
    return &Disk;
  return nullptr;
}

// Files_ owns the object; callers get a plain pointer that stays good when more files are added.
Machine::File* Machine::NewFile(Volume& V, const std::string& Path) {
  auto File = std::make_unique<Machine::File>();
  File->Protocol.Revision = 0x00010000;
  File->Protocol.Open = FileOpen;
  File->Protocol.Close = FileClose;
  File->Protocol.Delete = FileDelete;
  File->Protocol.Read = FileRead;
  File->Protocol.Write = FileWrite;
  File->Protocol.GetInfo = FileGetInfo;
  File->Protocol.SetInfo = FileSetInfo;
  File->Protocol.Flush = FileFlush;
  File->Where = &V;
  File->Path = Path;
  Files_.push_back(std::move(File));
  return Files_.back().get();
}

EFI_STATUS EFIAPI Machine::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem,
                                      EFI_FILE_PROTOCOL** Root) {
  Machine& M = Current();
  Volume* V = M.VolumeOf(FileSystem);
  // Counts attempts, including those injection refuses.
  ++V->Opens;
  return Serve(M.F, "OpenVolume", [&]() -> EFI_STATUS {
    File* F = M.NewFile(*V, "");
    F->Writable = !V->ReadOnly;
    *Root = &F->Protocol;
    return EFI_SUCCESS;
  });
}

EFI_STATUS Machine::OpenPath(File& From, File*& Out, const std::string& Name, UINT64 Mode,
                             UINT64 Attributes) {
  Volume& V = *From.Where;
  // A leading separator starts from the root, otherwise From is the base: "BOOT" from "\efi" gives
  // "\efi\boot". An empty name opens From again. "." and ".." have no special meaning.
  const std::string Path =
      !Name.empty() && Name[0] == '\\' ? Key(Name) : Key(From.Path + "\\" + Name);
  const bool Write = (Mode & EFI_FILE_MODE_WRITE) != 0;
  // Comes before the lookup, so a read-only volume answers this for a missing file too.
  if (Write && V.ReadOnly)
    return EFI_WRITE_PROTECTED;
  if (!V.Has(Path)) {
    if ((Mode & EFI_FILE_MODE_CREATE) == 0)
      return EFI_NOT_FOUND;
    // Creating makes one level only: the parent must already be there and be a directory.
    const Node* Up = V.Find(Parent(Path));
    if (Up == nullptr || !Up->Directory)
      return EFI_NOT_FOUND;
    // Attributes count only for a new node. Opening an existing file with the create flag keeps
    // its contents and kind.
    V.Nodes[Path] = Node{(Attributes & EFI_FILE_DIRECTORY) != 0, {}};
    V.Names[Path] = BaseName(Name);
  }
  Out = NewFile(V, Path);
  Out->Writable = Write;
  return EFI_SUCCESS;
}

// A file the code may still use: open, and not closed by a call the firmware refused.
Machine::File* Machine::Using(EFI_FILE_PROTOCOL* This, const char* Call) {
  // Valid because Protocol is the first member of File. The local F hides the machine's Firmware,
  // hence this->F below.
  auto* F = reinterpret_cast<File*>(This);
  if (F->Open && !F->CloseTried)
    return F;
  this->F.Faults.push_back(std::string(Call) + " of a closed file");
  return nullptr;
}

EFI_STATUS EFIAPI Machine::FileOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** New, CHAR16* Name,
                                    UINT64 Mode, UINT64 Attributes) {
  Machine& M = Current();
  return Serve(M.F, "File.Open", [&]() -> EFI_STATUS {
    File* From = M.Using(This, "Open");
    if (From == nullptr)
      return EFI_INVALID_PARAMETER;
    File* Out = nullptr;
    EFI_STATUS Status = M.OpenPath(*From, Out, Narrow(Name), Mode, Attributes);
    if (!EFI_ERROR(Status))
      *New = &Out->Protocol;
    return Status;
  });
}

// Close and Delete close the handle even when they fail: a refused one is no leak of the code's,
// but the code must not use the handle again.
EFI_STATUS EFIAPI Machine::FileClose(EFI_FILE_PROTOCOL* This) {
  Machine& M = Current();
  // Looked up outside Serve, so that a second Close is reported as a fault even when injection
  // skips the work. Without injection that Close still returns success.
  File* F = M.Using(This, "Close");
  const EFI_STATUS Status = Serve(M.F, "File.Close", [&]() -> EFI_STATUS {
    if (F != nullptr)
      F->Open = false;
    return EFI_SUCCESS;
  });
  if (F != nullptr)
    F->CloseTried = true;
  return Status;
}

EFI_STATUS EFIAPI Machine::FileDelete(EFI_FILE_PROTOCOL* This) {
  Machine& M = Current();
  File* F = M.Using(This, "Delete");
  const EFI_STATUS Status = Serve(M.F, "File.Delete", [&]() -> EFI_STATUS {
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    // Only on this path does the file go; after an injected error it is still on the volume,
    // though the handle may no longer be used.
    F->Where->Nodes.erase(F->Path);
    F->Where->Names.erase(F->Path);
    F->Open = false;
    return EFI_SUCCESS;
  });
  if (F != nullptr)
    F->CloseTried = true;
  return Status;
}

EFI_STATUS EFIAPI Machine::FileRead(EFI_FILE_PROTOCOL* This, UINTN* Size, VOID* Buffer) {
  Machine& M = Current();
  return Serve(M.F, "File.Read", [&]() -> EFI_STATUS {
    File* F = M.Using(This, "Read");
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    const Node& N = F->Where->Nodes.at(F->Path);
    if (!N.Directory) {
      // Reads stop at the end: with 10 bytes, Position 8 and Size 4, 2 bytes are read. The next
      // read gives Size 0 with success, which marks the end.
      const UINT64 Left = F->Position < N.Data.size() ? N.Data.size() - F->Position : 0;
      *Size = std::min<UINT64>(*Size, Left);
      std::memcpy(Buffer, N.Data.data() + F->Position, *Size);
      F->Position += *Size;
      return EFI_SUCCESS;
    }
    // The listing is made anew on each read and Position indexes it, so adding or deleting entries
    // between reads shifts what comes next.
    const auto Entries = F->Where->List(F->Path);
    if (F->Position >= Entries.size()) {
      *Size = 0;
      return EFI_SUCCESS;
    }
    const std::string& Entry = Entries[F->Position];
    const std::string& Name = F->Where->Names.at(Entry);
    // Position is not moved here, so the caller can retry with the size reported and get the same
    // entry.
    if (*Size < InfoSize(Name)) {
      *Size = InfoSize(Name);
      return EFI_BUFFER_TOO_SMALL;
    }
    FillInfo(static_cast<EFI_FILE_INFO*>(Buffer), F->Where->Nodes.at(Entry), Name);
    *Size = InfoSize(Name);
    ++F->Position;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::FileWrite(EFI_FILE_PROTOCOL* This, UINTN* Size, VOID* Buffer) {
  Machine& M = Current();
  return Serve(M.F, "File.Write", [&]() -> EFI_STATUS {
    File* F = M.Using(This, "Write");
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    Node& N = F->Where->Nodes.at(F->Path);
    EFI_STATUS Status = EFI_SUCCESS;
    UINTN Count = *Size;
    const std::string& Name = F->Where->Names.at(F->Path);
    const std::string& Fail = F->Where->FailWritesTo;
    // The denied case goes on with a count of 0, so the caller sees Size 0 along with the error.
    if (!F->Writable || N.Directory) {
      Status = EFI_ACCESS_DENIED;
      Count = 0;
    } else if (EndsWith(Name, Fail)) {
      // A failing write still gets half done, as on a full disk: of 100 bytes, 50 are stored and
      // reported with WriteFailure.
      Status = F->Where->WriteFailure;
      Count /= 2;
    }
    // A lost write reports more than it stores: 100 bytes return success and Size 100, but 50 are
    // kept. Only reading the file back shows it. If both switches match, 25 are kept and 50
    // reported.
    const UINTN Kept = EndsWith(Name, F->Where->LoseWritesTo) ? Count / 2 : Count;
    // Grows the file only when needed, so overwriting the middle leaves the rest in place.
    if (N.Data.size() < F->Position + Kept)
      N.Data.resize(F->Position + Kept);
    std::memcpy(N.Data.data() + F->Position, Buffer, Kept);
    F->Position += Kept;
    *Size = Count;
    return Status;
  });
}

EFI_STATUS EFIAPI Machine::FileGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* Size,
                                       VOID* Buffer) {
  Machine& M = Current();
  return Serve(M.F, "File.GetInfo", [&]() -> EFI_STATUS {
    File* F = M.Using(This, "GetInfo");
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    const std::string& Name = F->Where->Names.at(F->Path);
    if (!(*Type == EFI_FILE_INFO_ID))
      return EFI_UNSUPPORTED;
    // Lets the caller ask with Size 0 first, learn the size needed, and call again.
    if (*Size < InfoSize(Name)) {
      *Size = InfoSize(Name);
      return EFI_BUFFER_TOO_SMALL;
    }
    FillInfo(static_cast<EFI_FILE_INFO*>(Buffer), F->Where->Nodes.at(F->Path), Name);
    *Size = InfoSize(Name);
    return EFI_SUCCESS;
  });
}

// Renames only: the file's new name, in the same directory.
EFI_STATUS EFIAPI Machine::FileSetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN Size,
                                       VOID* Buffer) {
  Machine& M = Current();
  return Serve(M.F, "File.SetInfo", [&]() -> EFI_STATUS {
    File* F = M.Using(This, "SetInfo");
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    auto* Info = static_cast<EFI_FILE_INFO*>(Buffer);
    const std::string Name = Narrow(Info->FileName);
    const std::string Target = Key(Parent(F->Path) + "\\" + Name);
    // Info->Size must match the name exactly, terminator included, and Size must cover it. A
    // separator in the name is refused, so a file cannot be moved to another directory.
    if (!(*Type == EFI_FILE_INFO_ID) || Size < Info->Size || Info->Size != InfoSize(Name) ||
        Name.find('\\') != std::string::npos)
      return EFI_INVALID_PARAMETER;
    if (!F->Writable)
      return EFI_ACCESS_DENIED;
    Volume& V = *F->Where;
    // RenameFailures is a countdown: 2 fails two matching renames and lets the third go on, a
    // negative value fails them without end, and 0 turns it off. An empty FailRenamesTo means
    // every name.
    if (EFI_ERROR(V.RenameFailure) && V.RenameFailures != 0 &&
        (V.FailRenamesTo.empty() || EndsWith(Name, V.FailRenamesTo))) {
      if (V.RenameFailures > 0)
        --V.RenameFailures;
      return V.RenameFailure;
    }
    // Keys ignore case, so a new name that differs only in case succeeds here and the shown name
    // stays as it was.
    if (Target == F->Path)
      return EFI_SUCCESS;
    // A rename does not replace an existing file: the code must delete or move the old one first.
    if (F->Where->CannotRename || F->Where->Has(Target))
      return EFI_ACCESS_DENIED;
    F->Where->Nodes[Target] = F->Where->Nodes.at(F->Path);
    F->Where->Nodes.erase(F->Path);
    F->Where->Names.erase(F->Path);
    F->Where->Names[Target] = Name;
    // The handle follows the file to its new key; later reads and its Delete look the node up by
    // this path.
    F->Path = Target;
    return EFI_SUCCESS;
  });
}

// Writes go straight into the node, so there is nothing to flush; only the use of a closed file is
// checked.
EFI_STATUS EFIAPI Machine::FileFlush(EFI_FILE_PROTOCOL* This) {
  Machine& M = Current();
  return Serve(M.F, "File.Flush", [&]() -> EFI_STATUS {
    return M.Using(This, "Flush") != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  });
}

EFI_STATUS EFIAPI Machine::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32 Number, UINTN* Size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  Machine& M = Current();
  return Serve(M.F, "QueryMode", [&]() -> EFI_STATUS {
    if (Number >= M.Modes_.size())
      return EFI_INVALID_PARAMETER;
    // Lets a single listed mode refuse its query while the others answer.
    if (EFI_ERROR(M.Modes_[Number].Query))
      return M.Modes_[Number].Query;
    VOID* Memory = nullptr;
    // The firmware's pool, which the caller frees.
    EFI_STATUS Status = Firmware::AllocatePool(EfiBootServicesData, sizeof **Info, &Memory);
    if (EFI_ERROR(Status))
      return Status;
    auto* Out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(Memory);
    *Out = M.Information(Number);
    *Info = Out;
    *Size = sizeof *Out;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES*) {
  Machine& M = Current();
  return Serve(M.F, "GetTime", [&]() -> EFI_STATUS {
    // Time is left untouched when the clock fails.
    if (!EFI_ERROR(M.ClockStatus))
      *Time = M.Clock;
    return M.ClockStatus;
  });
}

EFI_STATUS EFIAPI Machine::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32 Number) {
  Machine& M = Current();
  // Notes every mode asked for, including those refused or out of range, so it is no list of modes
  // that were in force.
  M.SetModes_.push_back(Number);
  return Serve(M.F, "SetMode", [&]() -> EFI_STATUS {
    if (Number >= M.Modes_.size())
      return EFI_UNSUPPORTED;
    M.Select(Number);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  Machine& M = Current();
  ++M.ClearScreens;
  return Serve(M.F, "ClearScreen", [&]() -> EFI_STATUS {
    // Zero is black, so a picture the child painted is gone after this. An injected error leaves
    // it standing, though the call is still counted.
    std::fill(M.F.FrameBuffer.begin(), M.F.FrameBuffer.end(), 0u);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Machine::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN Visible) {
  Machine& M = Current();
  M.CursorShown.push_back(Visible != 0);
  // The request is recorded above even when EnableCursorStatus refuses it.
  return Serve(M.F, "EnableCursor", [&] { return M.EnableCursorStatus; });
}

EFI_STATUS EFIAPI Machine::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) {
  return Serve(Current().F, "SetAttribute", [] { return EFI_SUCCESS; });
}

EFI_STATUS EFIAPI Machine::InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
  return Serve(Current().F, "ConIn.Reset", [] { return EFI_SUCCESS; });
}

// Enter is waiting on each call, so EFI_NOT_READY comes only from an injected status.
EFI_STATUS EFIAPI Machine::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* Key) {
  return Serve(Current().F, "ReadKeyStroke", [&]() -> EFI_STATUS {
    *Key = {0, u'\r'};
    return EFI_SUCCESS;
  });
}

} // namespace fake
