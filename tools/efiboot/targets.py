"""What differs between the targets and between the graphics devices: one row each.

A target row names the QEMU program and machine, Debian's firmware build (code and the template
of its variable store), the package that holds it, the removable-media loader name, how the FAT
drive is attached, how a key reaches the shell, which displays its firmware drives and the
device path of its built-in UEFI Shell (copied from the firmware's own "EFI Internal Shell" boot
option in a store after one boot: a firmware-volume node, a firmware-file node and the end).
"""

# The DXE firmware volume and the shell's file in it; the same in both OVMF builds.
OVMF_SHELL = ("04071400" "c9bdb87cebf8344faaea3ee4af6516a1"
              "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")

TARGETS = {
    "ia32": {
        "qemu": "qemu-system-i386",
        "qemu_package": "qemu-system-x86",
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "package": "ovmf-ia32",
        "loader": "BOOTIA32.EFI",
        "disk": "ide",
        "key": "qmp",
        "displays": ["vga"],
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
        "loader": "BOOTX64.EFI",
        "disk": "ide",
        "key": "qmp",
        "displays": ["vga"],
        "default_display": "vga",
        "shell": OVMF_SHELL,
    },
}

# A display row: the QEMU device and whether it takes the start mode as xres/yres.
DISPLAYS = {
    "vga": {"device": "VGA", "xres": True},
}
