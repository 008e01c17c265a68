"""EDK2's builds by name, the edk2 family's rows of firmware.Build: one per generation and target.

edk2 (the default): Debian 12's EDK2 2022.11, the target rows' own files and facts (Debian 12
builds no RISC-V firmware: riscv64's row is Debian 13's, fetched). edk2-2025: Debian 13's EDK2
2025.02, whose packages are fetched into the build folder's cache and unpacked (images.fetched),
never installed. edk2-2025-strictnx: Debian 13's builds that enforce no-execute on data (ia32,
x64, aa64), which have no shell: make run boots the stick there.

The shells of EDK2 2025.02 sit at the same firmware-volume paths as 2022.11's; its *.secboot.fd
builds have none (the boot manager finds nothing to boot), so a stick boots those, where they
exist (stick_image), and a shell run the builds without Secure Boot. Their stores' templates are
formatted; the memory bins of the ia32 row are 2022.11's own and go to no other build. The ia32
build with the shell keeps its variables in memory and leaves its flash store as it was: no boot
options or start mode can be written for it, so its countdown is pressed away and a mode is set
in the shell (writes_store False).
"""

from dataclasses import replace

from .. import Build
from ...targets import AA64_MACHINE, TARGETS, X86_SECURE_MACHINE

EDK2 = "edk2"
TRIXIE = "trixie"


def _target_row(arch: str) -> Build:
    """The edk2 build of a target: the target row's files and facts."""
    t = TARGETS[arch]
    return Build("edk2", EDK2, arch, t.code, t.package, t.machine, "usb-xhci", suite=t.fetched_from,
                 start=(), vars=t.vars, shell=t.shell, memory_bins=t.memory_bins)


OVMF = "usr/share/OVMF"
AAVMF = "usr/share/AAVMF"
ROWS = (
    *(_target_row(arch) for arch in TARGETS),
    Build("edk2-2025", EDK2, "ia32", f"{OVMF}/OVMF32_CODE_4M.fd", "ovmf-ia32", X86_SECURE_MACHINE,
          "usb-xhci", suite=TRIXIE, start=(), vars=f"{OVMF}/OVMF32_VARS_4M.fd",
          writes_store=False, stick_image=f"{OVMF}/OVMF32_CODE_4M.secboot.fd"),
    Build("edk2-2025", EDK2, "x64", f"{OVMF}/OVMF_CODE_4M.fd", "ovmf", TARGETS["x64"].machine,
          "usb-xhci", suite=TRIXIE, start=(), vars=f"{OVMF}/OVMF_VARS_4M.fd",
          shell=TARGETS["x64"].shell, stick_image=f"{OVMF}/OVMF_CODE_4M.secboot.fd",
          stick_machine=X86_SECURE_MACHINE),
    Build("edk2-2025", EDK2, "aa64", f"{AAVMF}/AAVMF_CODE.no-secboot.fd", "qemu-efi-aarch64",
          AA64_MACHINE, "usb-xhci", suite=TRIXIE, start=(), vars=f"{AAVMF}/AAVMF_VARS.fd",
          shell=TARGETS["aa64"].shell, stick_image=f"{AAVMF}/AAVMF_CODE.secboot.fd"),
    # Debian builds no 32-bit ARM firmware with Secure Boot: the stick boots the shell's build.
    Build("edk2-2025", EDK2, "arm", f"{AAVMF}/AAVMF32_CODE.fd", "qemu-efi-arm",
          TARGETS["arm"].machine, "usb-xhci", suite=TRIXIE, start=(),
          vars=f"{AAVMF}/AAVMF32_VARS.fd", shell=TARGETS["arm"].shell),
    # riscv64's and loongarch64's target rows are Debian 13's builds already.
    replace(_target_row("riscv64"), name="edk2-2025"),
    # The builds that enforce no-execute on data (a section both writable and executable cannot be
    # mapped right there): Secure Boot as the secboot builds, no shell; with the plain store
    # template Secure Boot is off, so the unsigned stick boots.
    *(Build("edk2-2025-strictnx", EDK2, arch, image, package, machine, "usb-xhci", suite=TRIXIE,
            start=(), vars=store, stick_image=image, shell_less=True)
      for arch, image, package, machine, store in (
          ("ia32", f"{OVMF}/OVMF32_CODE_4M.secboot.strictnx.fd", "ovmf-ia32", X86_SECURE_MACHINE,
           f"{OVMF}/OVMF32_VARS_4M.fd"),
          ("x64", f"{OVMF}/OVMF_CODE_4M.secboot.strictnx.fd", "ovmf", X86_SECURE_MACHINE,
           f"{OVMF}/OVMF_VARS_4M.fd"),
          ("aa64", f"{AAVMF}/AAVMF_CODE.secboot.strictnx.fd", "qemu-efi-aarch64", AA64_MACHINE,
           f"{AAVMF}/AAVMF_VARS.fd"))),
    replace(_target_row("loongarch64"), name="edk2-2025"),
)
