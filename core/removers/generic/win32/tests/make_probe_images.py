"""Writes the stand-in boot images of the services probe: FOLDER x86.bin
(3,000 bytes), x64.bin (4,096 bytes), small.bin (200 bytes) and exact.bin
(256 bytes), each a byte pattern of its own."""
import sys
from pathlib import Path

folder = Path(sys.argv[1])
folder.mkdir(parents=True, exist_ok=True)
for name, size, seed in (("x86", 3000, 1), ("x64", 4096, 2), ("small", 200, 3), ("exact", 256, 4)):
    data = bytes((i * 7 + seed * 31 + (i >> 8)) & 0xFF for i in range(size))
    (folder / f"{name}.bin").write_bytes(data)
