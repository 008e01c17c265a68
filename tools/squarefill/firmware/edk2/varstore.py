"""The firmware's variable store in a vars (or combined) flash image: a firmware volume whose
file system is the non-volatile data one, holding a variable store header and then the
variable records, each 4-byte aligned, up to the first unwritten (all 0xFF) header.

Changing a variable appends a new record and marks the old one deleted, as the firmware does;
when the store is full, the live records are packed first. Nothing else in the image changes.
"""

import struct
import uuid

from ...errors import BootError

NV_DATA_FV = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
PLAIN_STORE = uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d")
GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")

NON_VOLATILE, BOOTSERVICE_ACCESS, RUNTIME_ACCESS = 0x1, 0x2, 0x4

FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")  # ... Signature, Attributes, HeaderLength, Checksum
STORE_HEADER = struct.Struct("<16sIBBHI")  # Signature, Size, Format, State, two reserved
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE
START_ID = 0x55AA
# Record headers: StartId, State, reserved, Attributes, [MonotonicCount, TimeStamp, PubKeyIndex,]
# NameSize, DataSize, VendorGuid.
AUTH_RECORD = struct.Struct("<HBBIQ16sIII16s")
PLAIN_RECORD = struct.Struct("<HBBIII16s")
# State bits are cleared one by one as a record goes through its life, so they are ANDed.
VAR_HEADER_VALID_ONLY, VAR_ADDED, VAR_IN_DELETED_TRANSITION, VAR_DELETED = 0x7F, 0x3F, 0xFE, 0xFD
ALIGNMENT = 4


def _align(n):
    return (n + ALIGNMENT - 1) & ~(ALIGNMENT - 1)


def _checksum16(data):
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


class Variable:
    def __init__(self, name, guid, attributes, data, offset=None, state=VAR_ADDED):
        self.name, self.guid, self.attributes, self.data = name, uuid.UUID(str(guid)), attributes, data
        self.offset, self.state = offset, state

    @property
    def live(self):
        """Added and not deleted. A record in deleted transition is the live one only while its
        replacement is not complete."""
        return self.state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION)

    def __repr__(self):
        return (f"Variable({self.name!r}, {self.guid}, 0x{self.attributes:x}, "
                f"{self.data.hex()}, state=0x{self.state:02x})")


class VarStore:
    """A variable store inside a flash image held in memory; write() saves the image."""

    def __init__(self, image, fv_offset=0):
        self.image = bytearray(image)
        self.fv = fv_offset
        self._parse_headers()

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            image = f.read()
        return cls(image, cls.find(image))

    @staticmethod
    def find(image):
        """The offset of the non-volatile data firmware volume: at 0 in a vars image, further on
        in an image of code and vars together. Volumes start on 4 KiB boundaries."""
        for offset in range(0, max(len(image) - FV_HEADER.size + 1, 0), 0x1000):
            if (image[offset + 40:offset + 44] == b"_FVH" and
                    image[offset + 16:offset + 32] == NV_DATA_FV.bytes_le):
                return offset
        raise BootError("no variable store: the image holds no non-volatile data firmware volume")

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.image)

    # -- headers -------------------------------------------------------------------------------
    def _parse_headers(self):
        if len(self.image) < self.fv + FV_HEADER.size:
            raise BootError("variable store image too short for a firmware volume header")
        (_, fs, length, signature, _, header_length, _, _, _, _) = FV_HEADER.unpack_from(
            self.image, self.fv)
        if signature != b"_FVH" or uuid.UUID(bytes_le=fs) != NV_DATA_FV:
            raise BootError("not a non-volatile data firmware volume")
        if header_length < FV_HEADER.size or self.fv + length > len(self.image):
            raise BootError("firmware volume header out of bounds")
        if _checksum16(bytes(self.image[self.fv:self.fv + header_length])) != 0:
            raise BootError("firmware volume header checksum is wrong")
        self.store = self.fv + header_length
        kind, size, fmt, state, _, _ = STORE_HEADER.unpack_from(self.image, self.store)
        kind = uuid.UUID(bytes_le=kind)
        if kind == AUTHENTICATED_STORE:
            self.record = AUTH_RECORD
        elif kind == PLAIN_STORE:
            self.record = PLAIN_RECORD
        else:
            raise BootError(f"unknown variable store format {kind}")
        if fmt != STORE_FORMATTED or state != STORE_HEALTHY:
            raise BootError(f"variable store not formatted and healthy (0x{fmt:02x}, 0x{state:02x})")
        if self.store + size > self.fv + length:
            raise BootError("variable store larger than its firmware volume")
        self.authenticated = kind == AUTHENTICATED_STORE
        self.first = _align(self.store + STORE_HEADER.size)
        self.end = self.store + size

    # -- records -------------------------------------------------------------------------------
    def _unpack(self, offset):
        fields = self.record.unpack_from(self.image, offset)
        if self.authenticated:
            start, state, _, attributes, _, _, _, name_size, data_size, guid = fields
        else:
            start, state, _, attributes, name_size, data_size, guid = fields
        return start, state, attributes, name_size, data_size, guid

    def records(self):
        """Every record in the store, deleted ones included, and the offset after the last."""
        found, offset = [], self.first
        while offset + self.record.size <= self.end:
            start, state, attributes, name_size, data_size, guid = self._unpack(offset)
            if start != START_ID:
                break
            name_at = offset + self.record.size
            data_at = name_at + name_size
            if name_size % 2 or data_at + data_size > self.end:
                raise BootError(f"variable record at 0x{offset:x} runs past the store")
            name = bytes(self.image[name_at:data_at]).decode("utf-16-le").rstrip("\0")
            data = bytes(self.image[data_at:data_at + data_size])
            found.append(Variable(name, uuid.UUID(bytes_le=guid), attributes, data, offset, state))
            offset = _align(data_at + data_size)
        return found, offset

    def variables(self):
        """The live variables, the newest copy of each."""
        newest = {}
        for record in self.records()[0]:
            key = (record.name, record.guid)
            if record.live and (key not in newest or record.state == VAR_ADDED):
                newest[key] = record
        return list(newest.values())

    def get(self, name, guid):
        guid = uuid.UUID(str(guid))
        for variable in self.variables():
            if variable.name == name and variable.guid == guid:
                return variable
        return None

    def _encode(self, variable):
        name = (variable.name + "\0").encode("utf-16-le")
        if self.authenticated:
            header = AUTH_RECORD.pack(START_ID, VAR_ADDED, 0, variable.attributes, 0, bytes(16), 0,
                                      len(name), len(variable.data), variable.guid.bytes_le)
        else:
            header = PLAIN_RECORD.pack(START_ID, VAR_ADDED, 0, variable.attributes, len(name),
                                       len(variable.data), variable.guid.bytes_le)
        record = header + name + variable.data
        return record + b"\xff" * (_align(len(record)) - len(record))

    def set(self, name, guid, attributes, data):
        """Adds the variable, or replaces the live one of that name and vendor."""
        if not name or "\0" in name:
            raise ValueError("a variable needs a name without NUL characters")
        if not attributes & NON_VOLATILE:
            raise ValueError("only non-volatile variables live in the store")
        new = Variable(name, guid, attributes, bytes(data))
        old = self.get(name, new.guid)
        record = self._encode(new)
        _, free = self.records()
        if free + len(record) > self.end:
            self._pack(exclude=old)
            old = None
            _, free = self.records()
            if free + len(record) > self.end:
                raise BootError(f"variable store full: no room for {name}")
        self.image[free:free + len(record)] = record
        if old is not None:
            self.image[old.offset + 2] = old.state & VAR_IN_DELETED_TRANSITION & VAR_DELETED

    def _pack(self, exclude=None):
        """Rewrites the store with its live records only, in their order."""
        keep = [v for v in self.variables() if exclude is None or v.offset != exclude.offset]
        keep.sort(key=lambda v: v.offset)
        body = b"".join(self._encode(v) for v in keep)
        self.image[self.first:self.end] = b"\xff" * (self.end - self.first)
        self.image[self.first:self.first + len(body)] = body


def build_image(size=0x10000, authenticated=True):
    """An empty vars image of the given size: one firmware volume holding an empty store."""
    header_length = FV_HEADER.size + 16  # one block-map entry and its terminator
    block = 0x1000
    fv = bytearray(FV_HEADER.pack(bytes(16), NV_DATA_FV.bytes_le, size, b"_FVH", 0x0004FEFF,
                                  header_length, 0, 0, 0, 2))
    fv += struct.pack("<IIII", size // block, block, 0, 0)
    struct.pack_into("<H", fv, 50, (-_checksum16(bytes(fv))) & 0xFFFF)
    kind = AUTHENTICATED_STORE if authenticated else PLAIN_STORE
    store_size = size // 2 - header_length
    image = bytearray(b"\xff" * size)
    image[:header_length] = fv
    image[header_length:header_length + STORE_HEADER.size] = STORE_HEADER.pack(
        kind.bytes_le, store_size, STORE_FORMATTED, STORE_HEALTHY, 0, 0)
    return bytes(image)
