// Fuzzes the status-to-text routine: StatusText and the %r directive, against the
// table of UEFI status codes written out in model.h.
#include "model.h"

#include <startup/print.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  EFI_STATUS Status;
  switch (In.ConsumeIntegral<uint8_t>() % 4) {
  case 0: // any value
    Status = In.ConsumeIntegral<EFI_STATUS>();
    break;
  case 1: // a small code, as a warning or an error
    Status = In.ConsumeIntegralInRange<EFI_STATUS>(0, 64) |
             (In.ConsumeBool() ? static_cast<EFI_STATUS>(model::kErrorBit) : 0);
    break;
  case 2: // a named code with stray high bits
    Status = In.ConsumeIntegralInRange<EFI_STATUS>(0, 40) |
             (static_cast<EFI_STATUS>(1)
              << In.ConsumeIntegralInRange<unsigned>(6, sizeof(EFI_STATUS) * 8 - 1));
    break;
  default: // just below or above the error bit
    Status = static_cast<EFI_STATUS>(model::kErrorBit) + In.ConsumeIntegral<int8_t>();
    break;
  }

  const char* Got = StatusText(Status);
  const char* Want = model::StatusText(Status);
  if ((Got == nullptr) != (Want == nullptr) || (Got != nullptr && std::strcmp(Got, Want) != 0)) {
    std::fprintf(stderr, "StatusText(0x%llX) is \"%s\", the table says \"%s\"\n",
                 static_cast<unsigned long long>(Status), Got ? Got : "(none)",
                 Want ? Want : "(none)");
    std::abort();
  }

  CHAR16 Buffer[64];
  const UINTN Length = SPrint(Buffer, 64, u"%r", Status);
  if (std::u16string(Buffer, Length) != model::StatusDirective(Status)) {
    std::fprintf(stderr, "%%r of 0x%llX differs from the table\n",
                 static_cast<unsigned long long>(Status));
    std::abort();
  }
  return 0;
}
