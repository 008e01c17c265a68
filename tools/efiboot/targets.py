"""What differs between the targets and between the graphics devices: one row each.

A target row names the QEMU program and machine, Debian's firmware build (code and the template
of its variable store), the package that holds it, the removable-media loader name, how the FAT
drive is attached, how a key reaches the shell, which displays its firmware drives and which
of them a run uses when none is asked for, and the device path of its built-in UEFI Shell (copied
from the firmware's own "EFI Internal Shell" boot option in a store after one boot: a
firmware-volume node, a firmware-file node and the end). The ARM variable stores are 64 MiB: a
boot runs on a snapshot of the template unless it asks for a copy; their firmware reads no
start-mode variable ("start_mode_variable": False), so a mode there is set in the shell.

Its "secure" sub-row is the firmware that enforces Secure Boot: code, the template of a variable
store with Debian's test key enrolled, the machine options that firmware needs, the packages that
hold them, and that test key ("test_key": key, certificate, passphrase). A target without it has
no Secure Boot row.

A display row names the QEMU device, whether it takes the start mode as xres/yres (else the
firmware's start-mode variable sets it), the pixel format the firmware gives it, by mode where
that changes, and the mode the firmware starts in when none is asked for.
"""

# Debian's published snakeoil key pair, enrolled in its test variable stores: a test fixture only,
# never a key to sign what users get; the passphrase is Debian's published one.
X86_TEST_KEY = {"key": "/usr/share/ovmf/PkKek-1-snakeoil.key",
                "cert": "/usr/share/ovmf/PkKek-1-snakeoil.pem",
                "password": "snakeoil"}
X86_SECURE_MACHINE = ["-machine", "q35,smm=on",
                      "-global", "driver=cfi.pflash01,property=secure,value=on"]

X86_DISPLAYS = ["vga", "bochs", "virtio-gpu", "virtio-vga", "qxl", "ramfb", "cirrus", "secondary"]


# The DXE firmware volume and the shell's file in it; the same in both OVMF builds.
OVMF_SHELL = ("04071400" "c9bdb87cebf8344faaea3ee4af6516a1"
              "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")
# The same shell file in the ARM builds' own DXE firmware volume.
AAVMF_SHELL = ("04071400" "fe4a0764" "0a34" "e64b" "94ba91b5b4d0f71e"
               "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")

# What both ARM targets share: QEMU's virt machine, its firmware's boot menu without the wait, a
# virtio disk, keys on the serial port, and the two displays that firmware drives.
VIRT_BOOT = ["-boot", "menu=on,splash-time=0"]
AA64_MACHINE = ["-machine", "virt", "-cpu", "cortex-a57", *VIRT_BOOT]
ARM_VIRT = {
    "shell": AAVMF_SHELL,
    "start_mode_variable": False,
    "disk": "virtio-blk",
    "key": "serial",
    "copy_vars": False,
    "displays": ["virtio-gpu", "ramfb"],
    "default_display": "virtio-gpu",
}

TARGETS = {
    "ia32": {
        "qemu": "qemu-system-i386",
        "qemu_package": "qemu-system-x86",
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "package": "ovmf-ia32",
        "secure": {
            "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
            "vars": "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
            "machine": X86_SECURE_MACHINE,
            "packages": ["ovmf-ia32", "ovmf"],
            "test_key": X86_TEST_KEY,
        },
        "loader": "BOOTIA32.EFI",
        # The memory bins this firmware writes into MemoryTypeInformation after its first boot on
        # ramfb, whose framebuffer is reserved memory (memory type, pages): a store without them
        # makes that boot reset once, 4 s in, to grow its reserved bin.
        "memory_bins": [(10, 0x80), (9, 0x12), (0, 0x3E4), (5, 0x100), (6, 0x100), (16, 0)],
        "disk": "ide",
        "key": "qmp",
        "displays": X86_DISPLAYS,
        "default_display": "vga",
        "shell": OVMF_SHELL,
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "qemu_package": "qemu-system-x86",
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "machine": ["-machine", "q35"],
        "package": "ovmf",
        "secure": {
            "code": "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
            "vars": "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
            "machine": X86_SECURE_MACHINE,
            "packages": ["ovmf"],
            "test_key": X86_TEST_KEY,
        },
        "loader": "BOOTX64.EFI",
        "disk": "ide",
        "key": "qmp",
        "displays": X86_DISPLAYS,
        "default_display": "vga",
        "shell": OVMF_SHELL,
    },
    "aa64": {
        "qemu": "qemu-system-aarch64",
        "qemu_package": "qemu-system-arm",
        "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
        "machine": AA64_MACHINE,
        "package": "qemu-efi-aarch64",
        "secure": {
            "code": "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd",
            "vars": "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
            "machine": AA64_MACHINE,
            "packages": ["qemu-efi-aarch64"],
            "test_key": {"key": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
                         "cert": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem",
                         "password": "snakeoil"},
        },
        "loader": "BOOTAA64.EFI",
        **ARM_VIRT,
    },
    "arm": {
        "qemu": "qemu-system-arm",
        "qemu_package": "qemu-system-arm",
        "code": "/usr/share/AAVMF/AAVMF32_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF32_VARS.fd",
        "machine": ["-machine", "virt", "-cpu", "cortex-a15", *VIRT_BOOT],
        "package": "qemu-efi-arm",
        "loader": "BOOTARM.EFI",
        **ARM_VIRT,
    },
}

# For each kind of disk, a pattern of the device path the boot manager names the FAT disk attached
# index-th (from 0) by. q35's AHCI: one port per disk, in order. The virt machine's virtio-mmio
# transports: QEMU fills them from the top one (0x0A003E00) down, 0x200 apart; the path shows the
# transport's address as 8 little-endian bytes.
DISK_PATHS = {
    "ide": lambda index: r"/Sata\(0x%X," % index,
    "virtio-blk": lambda index: r"^VenHw\(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,%s\)" %
                                (0x0A003E00 - 0x200 * index).to_bytes(8, "little").hex().upper(),
}

DISPLAYS = {
    "vga": {"device": "VGA", "xres": True, "format": "BGRX", "start": "1280x800"},
    "bochs": {"device": "bochs-display", "xres": True, "format": "BGRX", "start": "1280x800"},
    "virtio-gpu": {"device": "virtio-gpu-pci", "xres": True, "format": "BltOnly",
                   "start": "1280x800"},
    "virtio-vga": {"device": "virtio-vga", "xres": False, "format": "BGRX", "start": "1280x800"},
    "qxl": {"device": "qxl-vga", "xres": False, "format": "BGRX", "start": "1280x800"},
    "ramfb": {"device": "ramfb", "xres": False, "format": "BGRX", "start": "800x600"},
    "cirrus": {"device": "cirrus-vga", "xres": False, "format": "BGRX",
               "format_by_mode": {"1024x768": "BitMask"}, "start": "800x600"},
    "secondary": {"device": "secondary-vga", "xres": True, "format": "BGRX", "start": "1280x800"},
}

# The firmware's own start-mode variable: width and height as two UINT32.
START_MODE_VARIABLE = ("PlatformConfig", "7235c51c-0c80-4cab-87ac-3b084a6304b1")
PIXEL_FORMATS = ["RGBX", "BGRX", "BitMask", "BltOnly"]


def expected_format(display, mode):
    row = DISPLAYS[display]
    return row.get("format_by_mode", {}).get(mode, row["format"])


def targets_driving(display):
    return [arch for arch, target in TARGETS.items() if display in target["displays"]]
