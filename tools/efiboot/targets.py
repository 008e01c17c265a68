"""What differs between the targets and between the graphics devices: one row each.

A target row names the QEMU program and machine, Debian's firmware build (code and the template
of its variable store), the package that holds it, the removable-media loader name, how the FAT
drive is attached, how a key reaches the shell, which displays its firmware drives and which
of them a run uses when none is asked for.

A display row names the QEMU device, whether it takes the start mode as xres/yres (else the
firmware's start-mode variable sets it), the pixel format the firmware gives it, by mode where
that changes, and the mode the firmware starts in when none is asked for.
"""

X86_DISPLAYS = ["vga", "bochs", "virtio-gpu", "virtio-vga", "qxl", "ramfb", "cirrus", "secondary"]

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
        "displays": X86_DISPLAYS,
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
        "displays": X86_DISPLAYS,
        "default_display": "vga",
    },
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
