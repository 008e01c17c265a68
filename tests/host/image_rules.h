// What a run of the whole image must give and leave, whatever the firmware answered: the rules the
// fault sweep and the image fuzz target check every run against.
#pragma once

#include "fake_firmware.h"

#include <cstdio>

#include <string>
#include <vector>

namespace rules {

// -1 at the target's width, written out rather than taken from the code.
inline const EFI_STATUS kMinusOne =
    sizeof(UINTN) == 8 ? static_cast<EFI_STATUS>(0xFFFFFFFFFFFFFFFFull) : 0xFFFFFFFFu;

// The image's status by the rules, read from the calls the run made and what they returned:
// -1 when no shell argument list could be opened; EFI_OUT_OF_RESOURCES when the library's state
// (the first pool asked for after that) was refused; otherwise main's value, 0.
inline EFI_STATUS ExpectedStatus(const fake::Firmware& F) {
  size_t I = 0;
  for (; I < F.Calls.size(); ++I)
    if (F.Calls[I] == "OpenProtocol" && !EFI_ERROR(F.Returns[I]) && !F.OpenReturnsNullInterface)
      break;
  if (I == F.Calls.size())
    return kMinusOne;
  for (; I < F.Calls.size(); ++I)
    if (F.Calls[I] == "AllocatePool")
      return EFI_ERROR(F.Returns[I]) ? EFI_OUT_OF_RESOURCES : 0;
  return 0; // unreachable for a run that got as far as main
}

inline std::string Hex(UINTN Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// What is wrong with a finished run: a status other than the rules', misuse the fake noticed, or
// pool or protocol opens the code left behind. "Every pool freed" means every pool whose FreePool
// the firmware did not refuse (a refused free leaves the buffer allocated by the firmware's doing;
// the code must not retry it nor touch it again); likewise for a refused CloseProtocol.
inline std::vector<std::string> Problems(const fake::Firmware& F, EFI_STATUS Status) {
  std::vector<std::string> Found;
  if (Status != ExpectedStatus(F))
    Found.push_back("status " + Hex(Status) + ", the rules give " + Hex(ExpectedStatus(F)));
  for (const std::string& Fault : F.Faults)
    Found.push_back("fake noticed: " + Fault);
  if (F.LeakedPoolCount() != 0)
    Found.push_back(std::to_string(F.LeakedPoolCount()) + " pool buffer(s) never freed");
  if (F.UnclosedProtocolCount() != 0)
    Found.push_back(std::to_string(F.UnclosedProtocolCount()) + " protocol open(s) never closed");
  return Found;
}

} // namespace rules
