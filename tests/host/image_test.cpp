// The built images' format: what a UEFI loader requires and what the firmware may not provide.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <regex.h>

namespace {

struct ImageCase {
  const char* Arch;
  uint16_t Machine;
  uint16_t Magic;        // 0x10B PE32, 0x20B PE32+
  uint16_t Relocation;   // the one base relocation type the image's width needs
  const char* Forbidden; // what no instruction may show: floating-point or vector registers, ops
  const char* Caught;    // a disassembled line that Forbidden must catch
  const char* Passed;    // and one it must let pass
};
void PrintTo(const ImageCase& C, std::ostream* Out) {
  *Out << C.Arch;
}

// A POSIX extended expression, with GNU's \b and \s: <regex> would cost this file seconds of
// compilation for a few lines of matching.
class Pattern {
public:
  explicit Pattern(const char* Expression)
      : Valid(regcomp(&Compiled, Expression, REG_EXTENDED) == 0) {}
  ~Pattern() {
    if (Valid)
      regfree(&Compiled);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const bool Valid;

  bool Found(const std::string& Text) const {
    regmatch_t Match;
    return regexec(&Compiled, Text.c_str(), 1, &Match, 0) == 0;
  }
  std::string Removed(std::string Text) const {
    regmatch_t Match;
    for (size_t From = 0; From < Text.size() && regexec(&Compiled, Text.c_str() + From, 1, &Match,
                                                        From ? REG_NOTBOL : 0) == 0;) {
      Text.erase(From + Match.rm_so, Match.rm_eo - Match.rm_so);
      From += Match.rm_so + (Match.rm_eo == Match.rm_so);
    }
    return Text;
  }

private:
  regex_t Compiled;
};

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

uint32_t Read(const std::vector<uint8_t>& Data, size_t Offset, int Bytes) {
  if (Offset + Bytes > Data.size())
    throw std::out_of_range("read past the end of the image");
  uint32_t Value = 0;
  for (int I = Bytes - 1; I >= 0; --I)
    Value = (Value << 8) | Data[Offset + I];
  return Value;
}

// The product's images and the end-to-end tests' helper, each checked the same way.
constexpr const char* kImages[] = {"SquareFill.efi", "SquareCheck.efi", "SquareBoot.efi",
                                   "helpers/TestHelper.efi"};

constexpr uint16_t kRelAbsolute = 0, kRelHighLow = 3, kRelDir64 = 10;

// What is wrong with a base relocation table: a type other than Allowed (an ARM MOVW/MOVT pair,
// type 7, is what some loaders refuse: U-Boot's applies HIGHLOW and DIR64 only), an ABSOLUTE
// entry anywhere but as a block's last, padding one, or blocks that do not tile the table.
std::vector<std::string> RelocationProblems(const std::vector<uint8_t>& Table, uint16_t Allowed) {
  std::vector<std::string> Found;
  for (size_t Block = 0; Block < Table.size();) {
    if (Table.size() - Block < 8) {
      Found.push_back("a block header cut short at " + std::to_string(Block));
      break;
    }
    const uint32_t Page = Read(Table, Block, 4), Size = Read(Table, Block + 4, 4);
    if (Size < 8 || Size % 4 != 0 || Size > Table.size() - Block) {
      Found.push_back("block at " + std::to_string(Block) + " of size " + std::to_string(Size));
      break;
    }
    for (size_t At = Block + 8; At < Block + Size; At += 2) {
      const uint32_t Entry = Read(Table, At, 2), Type = Entry >> 12;
      if (Type == Allowed || (Type == kRelAbsolute && At + 2 == Block + Size))
        continue;
      char Where[16];
      std::snprintf(Where, sizeof Where, "0x%X", Page + (Entry & 0xFFF));
      Found.push_back("type " + std::to_string(Type) + " at " + Where);
    }
    Block += Size;
  }
  return Found;
}

// Every problem is named, and a clean table has none: blocks of two entries (page 0x1000) each.
TEST(RelocationTable, OnlyTheWidthsTypeWithPaddingAtABlocksEnd) {
  auto Block = [](uint16_t First, uint16_t Second) {
    return std::vector<uint8_t>{0x00,
                                0x10,
                                0,
                                0,
                                12,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(First),
                                static_cast<uint8_t>(First >> 8),
                                static_cast<uint8_t>(Second),
                                static_cast<uint8_t>(Second >> 8)};
  };
  struct Case {
    const char* Name;
    std::vector<uint8_t> Table;
    uint16_t Allowed;
    std::vector<std::string> Problems;
  };
  const Case Cases[] = {
      {"highlow and padding", Block(0x3004, 0x0000), kRelHighLow, {}},
      {"dir64 twice", Block(0xA008, 0xA010), kRelDir64, {}},
      {"mov32t", Block(0x3004, 0x702C), kRelHighLow, {"type 7 at 0x102C"}},
      {"highlow in a pe32+", Block(0x3004, 0xA008), kRelDir64, {"type 3 at 0x1004"}},
      {"padding first", Block(0x0000, 0x3008), kRelHighLow, {"type 0 at 0x1000"}},
      {"short block", {0x00, 0x10, 0, 0, 4, 0, 0, 0}, kRelHighLow, {"block at 0 of size 4"}},
      {"block past the end",
       {0x00, 0x10, 0, 0, 16, 0, 0, 0, 0x04, 0x30},
       kRelHighLow,
       {"block at 0 of size 16"}},
      {"cut header", {0x00, 0x10, 0, 0}, kRelHighLow, {"a block header cut short at 0"}},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(RelocationProblems(C.Table, C.Allowed), C.Problems) << C.Name;
}

std::string ImagePath(const char* Arch, const char* Image) {
  return std::string(SQUAREFILL_BUILD_ROOT) + "/" + Arch + "/" + Image;
}

class Image : public ::testing::TestWithParam<ImageCase> {};

constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnWrite = 0x80000000;

struct Section {
  std::string Name;
  uint32_t Size, Rva, Raw, Flags;
  size_t Header; // where its header starts in the file
};

// The section table of a PE image whose headers were found sound.
std::vector<Section> SectionsOf(const std::vector<uint8_t>& Data) {
  const size_t Coff = Read(Data, 0x3C, 4) + 4;
  const size_t Table = Coff + 20 + Read(Data, Coff + 16, 2);
  std::vector<Section> Found;
  for (uint32_t I = 0, Count = Read(Data, Coff + 2, 2); I < Count; ++I) {
    const size_t S = Table + I * 40;
    Read(Data, S + 39, 1); // the whole header is in the file
    Found.push_back({std::string(reinterpret_cast<const char*>(&Data[S]),
                                 strnlen(reinterpret_cast<const char*>(&Data[S]), 8)),
                     Read(Data, S + 8, 4), Read(Data, S + 12, 4), Read(Data, S + 20, 4),
                     Read(Data, S + 36, 4), S});
  }
  return Found;
}

// The sections that are both writable and executable: firmware that enforces no-execute on data
// (Debian's *.secboot.strictnx.fd builds) maps them either way wrongly, and may refuse the image.
std::vector<std::string> WritableAndExecutable(const std::vector<uint8_t>& Data) {
  std::vector<std::string> Found;
  for (const Section& S : SectionsOf(Data))
    if ((S.Flags & kScnWrite) && (S.Flags & kScnExecute))
      Found.push_back(S.Name);
  return Found;
}

// The check names a section of a built image made writable too, and only that one.
TEST(SectionFlags, ASectionBothWritableAndExecutableIsNamed) {
  auto Data = ReadFile(ImagePath("x64", "SquareFill.efi"));
  ASSERT_FALSE(Data.empty()) << "no image at " << ImagePath("x64", "SquareFill.efi");
  ASSERT_EQ(WritableAndExecutable(Data), std::vector<std::string>{});
  std::vector<std::string> Code;
  for (const Section& S : SectionsOf(Data))
    if (S.Flags & kScnExecute) {
      Data[S.Header + 39] |= kScnWrite >> 24;
      Code.push_back(S.Name);
    }
  ASSERT_FALSE(Code.empty()) << "no executable section";
  EXPECT_EQ(WritableAndExecutable(Data), Code);
}

void CheckImage(const ImageCase& C, const char* Image) {
  const auto Data = ReadFile(ImagePath(C.Arch, Image));
  ASSERT_FALSE(Data.empty()) << "no image at " << ImagePath(C.Arch, Image) << ": run make image";

  ASSERT_EQ(Read(Data, 0, 2), 0x5A4Du) << "no MZ header";
  const size_t Pe = Read(Data, 0x3C, 4);
  ASSERT_EQ(Read(Data, Pe, 4), 0x00004550u) << "no PE signature";
  const size_t Coff = Pe + 4;
  EXPECT_EQ(Read(Data, Coff, 2), C.Machine);
  const uint32_t Characteristics = Read(Data, Coff + 18, 2);
  EXPECT_TRUE(Characteristics & 0x0002) << "not marked executable";
  EXPECT_FALSE(Characteristics & 0x0001) << "relocations stripped";

  const size_t Optional = Coff + 20;
  ASSERT_EQ(Read(Data, Optional, 2), C.Magic);
  EXPECT_EQ(Read(Data, Optional + 68, 2), 10u) << "subsystem is not EFI application";
  const bool Plus = C.Magic == 0x20B;
  const size_t Directories = Optional + (Plus ? 112 : 96);
  const uint32_t DirectoryCount = Read(Data, Optional + (Plus ? 108 : 92), 4);
  ASSERT_GE(DirectoryCount, 6u);
  EXPECT_EQ(Read(Data, Directories + 1 * 8 + 4, 4), 0u) << "the image imports something";
  const uint32_t RelocRva = Read(Data, Directories + 5 * 8, 4);
  const uint32_t RelocSize = Read(Data, Directories + 5 * 8 + 4, 4);
  EXPECT_GT(RelocSize, 0u) << "no base relocations";

  const uint32_t Entry = Read(Data, Optional + 16, 4);
  bool EntryInCode = false, RelocInSection = false;
  std::vector<uint8_t> Relocations;
  EXPECT_EQ(WritableAndExecutable(Data), std::vector<std::string>{})
      << "sections both writable and executable";
  for (const Section& S : SectionsOf(Data)) {
    if (Entry >= S.Rva && Entry < S.Rva + S.Size)
      EntryInCode = (S.Flags & kScnCode) && (S.Flags & kScnExecute);
    if (RelocRva >= S.Rva && RelocRva + RelocSize <= S.Rva + S.Size) {
      RelocInSection = true;
      const size_t Raw = S.Raw + (RelocRva - S.Rva);
      ASSERT_LE(Raw + RelocSize, Data.size()) << "the relocation table lies past the file's end";
      Relocations.assign(Data.begin() + Raw, Data.begin() + Raw + RelocSize);
    }
  }
  EXPECT_TRUE(EntryInCode) << "the entry point is not in a code section";
  EXPECT_TRUE(RelocInSection) << "the relocation table lies in no section";
  EXPECT_EQ(RelocationProblems(Relocations, C.Relocation), std::vector<std::string>{})
      << "base relocations a loader may not apply";
}

TEST_P(Image, IsARelocatableEfiApplicationWithoutImports) {
  for (const char* Image : kImages) {
    SCOPED_TRACE(Image);
    CheckImage(GetParam(), Image);
  }
}

// A word for popen's shell whatever the path holds (a clone's folder may have spaces).
std::string ShellQuoted(const std::string& Text) {
  std::string Quoted = "'";
  for (const char C : Text)
    Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Quoted + "'";
}

// Firmware may leave the floating-point and vector units off: the code must use neither. The
// objects are read rather than the image, whose code section also holds the read-only data on
// most targets. Symbol names and the disassembler's comments are left out of the match.
TEST_P(Image, UsesNoFloatingPointOrVectorRegisters) {
  std::string Objects;
  const std::filesystem::path Build = std::string(SQUAREFILL_BUILD_ROOT) + "/" + GetParam().Arch;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Build))
    if (Entry.path().extension() == ".obj")
      Objects += " " + ShellQuoted(Entry.path().string());
  ASSERT_FALSE(Objects.empty()) << "no objects under " << Build;

  const std::string Command =
      ShellQuoted(SQUAREFILL_OBJDUMP) + " -d --no-show-raw-insn --no-leading-addr" + Objects;
  std::unique_ptr<FILE, int (*)(FILE*)> Pipe(popen(Command.c_str(), "r"), pclose);
  ASSERT_TRUE(Pipe);
  const Pattern Forbidden(GetParam().Forbidden);
  const Pattern NotCode(R"(<[^>]*>|\s(@|//|#)\s.*)");
  ASSERT_TRUE(Forbidden.Valid && NotCode.Valid);
  EXPECT_TRUE(Forbidden.Found(NotCode.Removed(GetParam().Caught))) << GetParam().Caught;
  EXPECT_FALSE(Forbidden.Found(NotCode.Removed(GetParam().Passed))) << GetParam().Passed;
  std::array<char, 512> Line;
  int Instructions = 0;
  while (fgets(Line.data(), Line.size(), Pipe.get())) {
    const std::string Text = Line.data();
    if (Text.find('\t') == std::string::npos || Text.find("file format") != std::string::npos)
      continue;
    ++Instructions;
    EXPECT_FALSE(Forbidden.Found(NotCode.Removed(Text))) << Text;
  }
  EXPECT_GT(Instructions, 100) << "disassembly came out empty";
}

// x86: SSE/AVX, MMX and x87 registers and x87 mnemonics. AArch64: the FP/SIMD registers (b, h,
// s, d, q, v) and the f... mnemonics. 32-bit ARM (Thumb-2, 0x01C2): VFP/NEON registers (s, d,
// q) and the v... mnemonics.
constexpr const char* kX86Forbidden = R"(%(x|y|z)mm|%mm[0-7]|%st\b|^\s*f[a-z0-9]+\b|\bemms\b)";
constexpr const char* kAa64Forbidden = R"(\b[bhsdqv][0-9]+\b|^\s*f[a-z0-9]+\b)";
constexpr const char* kArmForbidden = R"(\b[sdq][0-9]+\b|^\s*v[a-z0-9.]+\b)";
// RISC-V: the FP registers (f0, ft, fs, fa), the FP status registers and their f... mnemonics,
// the vector registers and the v... mnemonics; fence is an integer instruction.
constexpr const char* kRiscvForbidden =
    R"(\bf(t|s|a)?[0-9]+\b|\bf(csr|flags|rm)\b|^\s*f[rs](csr|flags|rm)\b|\bv[0-9]+\b|^\s*v[a-z])";
// LoongArch: the FP registers ($f0, $fa, $ft, $fs; $fp is the integer frame pointer), condition
// flags and status registers, the f... mnemonics and the moves to and from them, the vector
// registers and the v... and xv... mnemonics.
constexpr const char* kLoongArchForbidden =
    R"(\$f(a|t|s|cc|csr)?[0-9]+\b|\$[vx]r[0-9]+\b|^\s*x?v[a-z]|^\s*f[a-z]|^\s*mov[a-z0-9]*(fr|cf|fcsr))";

INSTANTIATE_TEST_SUITE_P(
    Targets, Image,
    ::testing::Values(ImageCase{"ia32", 0x014C, 0x10B, kRelHighLow, kX86Forbidden, "\tfldz\n",
                                "\tcalll\t0x0 <fstat+0x4> # fmul st\n"},
                      ImageCase{"x64", 0x8664, 0x20B, kRelDir64, kX86Forbidden,
                                "\tmovss\t%xmm0, (%rax)\n", "\tmovq\t%rsp, %rbp\n"},
                      ImageCase{"aa64", 0xAA64, 0x20B, kRelDir64, kAa64Forbidden,
                                "\tstr\tq0, [sp, #16]\n", "\tadrp\tx0, 0x0 <d1+0xc>\n"},
                      ImageCase{"arm", 0x01C2, 0x10B, kRelHighLow, kArmForbidden, "\tvpush\t{d8}\n",
                                "\tldr\tr0, [r0] @ s0 q1\n"},
                      ImageCase{"riscv64", 0x5064, 0x20B, kRelDir64, kRiscvForbidden,
                                "\tfsd\tfs0, 8(sp)\n", "\tfence\trw, rw # fs0\n"},
                      ImageCase{"loongarch64", 0x6264, 0x20B, kRelDir64, kLoongArchForbidden,
                                "\tmovgr2fr.d\t$fa0, $a0\n", "\tst.d\t$fp, $sp, 112 # $fa0\n"}),
    [](const auto& Info) { return std::string(Info.param.Arch); });

} // namespace
