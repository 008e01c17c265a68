"""What differs between the targets and between the graphics devices: one row each.

A target row names the QEMU program and machine, Debian's firmware build (code and the template
of its variable store), the package that holds it, the removable-media loader name, how the FAT
drive is attached, how a key reaches the shell and which displays its firmware drives. The ARM
variable stores are 64 MiB: a boot runs on a snapshot of the template unless it asks for a copy.
"""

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
    },
    "aa64": {
        "qemu": "qemu-system-aarch64",
        "qemu_package": "qemu-system-arm",
        "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
        "machine": ["-machine", "virt", "-cpu", "cortex-a57", "-boot", "menu=on,splash-time=0"],
        "package": "qemu-efi-aarch64",
        "loader": "BOOTAA64.EFI",
        "disk": "virtio-blk",
        "key": "serial",
        "copy_vars": False,
        "displays": ["virtio-gpu", "ramfb"],
        "default_display": "virtio-gpu",
    },
    "arm": {
        "qemu": "qemu-system-arm",
        "qemu_package": "qemu-system-arm",
        "code": "/usr/share/AAVMF/AAVMF32_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF32_VARS.fd",
        "machine": ["-machine", "virt", "-cpu", "cortex-a15", "-boot", "menu=on,splash-time=0"],
        "package": "qemu-efi-arm",
        "loader": "BOOTARM.EFI",
        "disk": "virtio-blk",
        "key": "serial",
        "copy_vars": False,
        "displays": ["virtio-gpu", "ramfb"],
        "default_display": "virtio-gpu",
    },
}

# A display row: the QEMU device and whether it takes the start mode as xres/yres.
DISPLAYS = {
    "vga": {"device": "VGA", "xres": True},
    "virtio-gpu": {"device": "virtio-gpu-pci", "xres": True},
    "ramfb": {"device": "ramfb", "xres": False},
}
