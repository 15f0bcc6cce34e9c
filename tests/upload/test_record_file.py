"""The change fingerprint and the ZIP archive, checked with zlib and zipfile."""
import os
import zipfile
import zlib

import pytest

from support.object_store import probe_environment


@pytest.fixture
def probe(make_probe):
    return make_probe(probe_environment())


def expected_fingerprint(path):
    data = path.read_bytes()
    size = len(data)
    if size > 12288:
        middle = size // 2 - 2048
        data = data[:4096] + data[middle:middle + 4096] + data[-4096:]
    return f"{size}:{int(os.stat(path).st_mtime)}:{zlib.crc32(data)}"


@pytest.mark.parametrize("size", [0, 1, 4096, 12288, 12289, 100_000])
def test_fingerprint_covers_whole_small_files_and_three_blocks_of_large_ones(probe, size):
    path = probe.cwd / "f.dat"
    path.write_bytes(os.urandom(size))
    assert probe.ok("fingerprint", path) == expected_fingerprint(path)


def test_empty_file_fingerprint(probe):
    path = probe.cwd / "empty.dat"
    path.write_bytes(b"")
    os.utime(path, (1_700_000_000, 1_700_000_000))
    assert probe.ok("fingerprint", path) == "0:1700000000:0"


@pytest.mark.parametrize("offset, changes", [
    (0, True), (4095, True), (4096, False),           # first block
    (100_000 // 2 - 2048, True), (100_000 // 2 + 2048, False),  # middle block starts at size/2 - 2048
    (100_000 - 4097, False), (100_000 - 4096, True), (100_000 - 1, True),  # last block
])
def test_large_file_change_is_seen_only_inside_the_blocks(probe, offset, changes):
    path = probe.cwd / "big.dat"
    data = bytearray(os.urandom(100_000))
    path.write_bytes(data)
    os.utime(path, (1_700_000_000, 1_700_000_000))
    before = probe.ok("fingerprint", path)
    data[offset] ^= 0xFF
    path.write_bytes(data)
    os.utime(path, (1_700_000_000, 1_700_000_000))
    assert (probe.ok("fingerprint", path) != before) == changes


def test_touching_a_file_changes_its_fingerprint(probe):
    path = probe.cwd / "t.dat"
    path.write_bytes(b"same")
    os.utime(path, (1_700_000_000, 1_700_000_000))
    before = probe.ok("fingerprint", path)
    os.utime(path, (1_700_000_001, 1_700_000_001))
    assert probe.ok("fingerprint", path) != before


def test_fingerprint_of_a_missing_file_fails(probe):
    assert probe("fingerprint", probe.cwd / "missing.dat") == ("error", "No such file or directory")


@pytest.mark.parametrize("name, content", [
    ("1700000000.dat", b""),
    ("1700000000.dat", b"\x08\x01" * 20_000),
    ("1700000000.dat", os.urandom(1_000_000)),
    ("r\u00e9cord.dat", b"abc"),
], ids=["empty", "repetitive-40k", "random-1M", "non-ascii-name"])
def test_archive_has_exactly_one_entry_with_the_fixed_header_fields(probe, name, content):
    source = probe.cwd / "source.dat"
    source.write_bytes(content)
    archive = probe.cwd / "out.zip"
    archive.write_bytes(b"old content that must be truncated" * 100)
    probe.ok("zip", archive, name, source)

    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None  # every CRC checks out
        (info,) = z.infolist()
        assert info.filename == name
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.date_time == (1980, 1, 1, 0, 0, 0)
        assert info.create_system == 3  # Unix
        assert info.external_attr >> 16 == 0o100755
        assert info.CRC == zlib.crc32(content)
        assert info.extra == b"" and info.comment == b"" and z.comment == b""
        assert bool(info.flag_bits & 0x800) == (not name.isascii())
        assert not info.flag_bits & 0x1  # not encrypted
        assert z.read(info) == content
        offset = info.header_offset + 30 + len(name.encode())
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    assert archive.read_bytes()[offset:offset + info.compress_size] == deflater.compress(content) + deflater.flush()
    assert oct(archive.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_archive_of_a_missing_source_fails_and_leaves_the_archive(probe):
    archive = probe.cwd / "out.zip"
    assert probe("zip", archive, "x.dat", probe.cwd / "missing.dat") == ("error", "No such file or directory")
    assert archive.exists()
