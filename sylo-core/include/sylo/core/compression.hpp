#pragma once
// Compressed files. No reader here decompresses, so every route refuses a
// compressed file, known by its first bytes, with one message that names the
// compression and the command that undoes it, instead of failing on its
// bytes. A compression suffix in a name is passed over when the name tells
// the format (x.pdb.gz is PDB, as other programs read it), and no writer
// writes to such a name, since none compresses.

#include <optional>
#include <string>
#include <string_view>

namespace sylo::core {

struct Compression {
  std::string_view name;  // "gzip", "bzip2", "xz", "lzma", "zstd"
  std::string_view tool;  // the command that decompresses it
};

// The compression named by a path's last extension (gz, bz2, xz, lzma, zst
// in any letter case), or none.
std::optional<Compression> compression_of_path(std::string_view path) noexcept;

// The compression announced by a file's first bytes (gzip, bzip2, xz, zstd
// and lzma headers), or none.
std::optional<Compression> compression_of_bytes(std::string_view head) noexcept;

// The compression announced by the first bytes of `path` when it is a
// regular file; nothing is opened for other kinds of file (reading a FIFO
// would take bytes from its reader).
std::optional<Compression> compression_of_file(const std::string& path);

// "compressed input is not read: <path> is gzip-compressed; decompress it
// first (gunzip <path>)"; where the name lacks the tool's own suffix the
// command writes to standard output instead: "(gunzip -c x.pdb > plain.pdb)".
std::string compressed_input_message(std::string_view path, const Compression& c);

// The extension that names the format of `path`: the text after the last
// point of its final component, once one compression suffix is passed over
// (pdb for x.pdb.gz). None for "x", ".x", "..", "x.gz"; empty for "x.".
std::optional<std::string_view> format_extension(std::string_view path) noexcept;

// The refusal of an output path whose name ends in a compression suffix:
// "compressed output is not written: <path> names gzip compression; write
// <path without it> and compress that (gzip <path without it>)".
std::optional<std::string> compressed_output_refusal(std::string_view path);

}  // namespace sylo::core
