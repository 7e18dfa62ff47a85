/*
 * Makes tar and gzip bytes in memory by two routes. make_tar_gz and gzip_bytes let libarchive
 * write them, while raw_tar lays out 512-byte header blocks by hand, for type flags, names and
 * records that the library would not write. The set_ functions then patch a finished, uncompressed
 * tar in place; a patched header needs its checksum summed again, which set_header_bytes does by
 * itself. misread_tars and sparse_tar combine these pieces into archives that test a reader.
 */
#include "testing/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace cv::testing {
// The sum covers the whole block, so this must come after the last change to it. The checksum
// field itself counts as eight blanks, which is why they are written over the old value before
// summing. The whole block must lie within `tar`.
void set_tar_checksum(std::string& tar, std::size_t header, TarSum sum_as, int delta) {
    tar.replace(header + 148, 8, 8, ' ');
    std::int64_t sum = delta;
    for (std::size_t i = 0; i < 512; ++i) {
        const auto byte = static_cast<unsigned char>(tar[header + i]);
        // The two ways differ only for bytes from 0x80 up: 0xC3 adds 195 unsigned but -61 signed.
        sum += sum_as == TarSum::signed_bytes ? static_cast<signed char>(byte) : byte;
    }
    // Six octal digits and a NUL take 7 bytes, and the eighth keeps its blank from above. A sum of
    // 5000 is written as 011610. Without `delta` a sum cannot pass 512 * 255 = 130560, which fits
    // in six digits.
    tar.replace(header + 148, 7, fmt::format("{:06o}", sum) + '\0');
}

namespace {

// A numeric field of 12 bytes in the base-256 form.
std::string base256(std::uint64_t n) {
    std::string field(12, '\0');
    // The high bit of the first byte tells a reader that the field is binary, not octal digits.
    field[0] = '\x80';
    // Big-endian in the last 8 bytes: 300 puts 0x01 in field[10] and 0x2C in field[11].
    for (int i = 0; i < 8; ++i) field[11 - i] = static_cast<char>(n >> (8 * i));
    return field;
}

// A header block: POSIX ("ustar\0" "00") or GNU ("ustar  \0") magic, the name and prefix fields as
// given, mode 0644, owner 0, time 0.
std::string header_block(std::string_view name, std::string_view prefix, char type, std::size_t size,
                         bool gnu) {
    // A name of exactly 100 bytes or a prefix of 155 is allowed: it fills its field with no NUL
    // after it.
    if (name.size() > 100 || prefix.size() > 155) throw std::runtime_error("name too long for a tar header");
    std::string h(512, '\0');
    const auto put = [&](std::size_t at, std::string_view bytes) {
        std::copy(bytes.begin(), bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, name);
    // Mode, owner and group take 7 digits in fields of 8 bytes, size and time 11 digits in fields
    // of 12, so a zero already in the block ends each. Eleven octal digits hold sizes below 8 GiB.
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    h[156] = type;
    put(257, gnu ? std::string_view("ustar  \0", 8)
                 : std::string_view("ustar\0"
                                    "00",
                                    8));
    // A GNU header has other fields at this offset, so a prefix given for one is dropped.
    if (!gnu) put(345, prefix);
    // Last, because the sum covers every field put above.
    set_tar_checksum(h, 0);
    return h;
}

// `bytes` and the zeros that fill its last block.
std::string padded(std::string_view bytes) {
    std::string out(bytes);
    // Rounds up to whole blocks: 1 byte becomes 512, 512 stays 512, and empty content adds no
    // block.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// One PAX record: "LENGTH KEY=VALUE\n", its length counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t rest = key.size() + value.size() + 3;  // the blank, "=" and the line feed
    // The length is found by trial, since one more digit makes the record longer. With a `rest` of
    // 98, 99 fails (2 digits make 100), 100 fails (3 digits make 101), and 101 fits.
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) ++length;
    return fmt::format("{} {}={}\n", length, key, value);
}

}  // namespace

std::string raw_tar(const std::vector<RawTarEntry>& entries) {
    std::string tar;
    for (const RawTarEntry& e : entries) {
        switch (e.form) {
            case NameForm::ustar: {
                std::string_view name = e.path, prefix;
                if (name.size() > 100) {
                    // The prefix holds at most 155 bytes, so the cut is at the last slash at or
                    // before index 155. That slash goes into neither field, as a reader puts it
                    // back: a 160-byte path with its slash at 120 gives a prefix of 120 bytes and
                    // a name of 39. A name still over 100 bytes makes header_block throw.
                    const std::size_t slash = name.rfind('/', 155);
                    if (slash == std::string_view::npos) throw std::runtime_error("no prefix for " + e.path);
                    prefix = name.substr(0, slash);
                    name.remove_prefix(slash + 1);
                }
                tar += header_block(name, prefix, e.type, e.content.size(), false);
                break;
            }
            case NameForm::gnu:
                // The full path and a NUL are the data of an "L" entry, hence the size of one
                // more. This form is used for short paths too. The entry's own header follows with
                // the path cut to 100 bytes.
                tar += header_block("././@LongLink", "", 'L', e.path.size() + 1, true);
                tar += padded(e.path + '\0');
                tar +=
                    header_block(std::string_view(e.path).substr(0, 100), "", e.type, e.content.size(), true);
                break;
            case NameForm::pax: {
                // The path's record comes first, then the entry's own, unchecked: a "size" among
                // them may contradict the size in the header.
                std::string records = pax_record("path", e.path);
                for (const auto& [key, value] : e.pax_records) records += pax_record(key, value);
                tar += header_block("PaxHeaders/entry", "", 'x', records.size(), false);
                tar += padded(records);
                // A reader that ignores the path record shows this name instead of the entry's
                // path.
                tar += header_block("ustar-name-of-a-pax-entry.toml", "", e.type, e.content.size(), false);
                break;
            }
        }
        // Content is written whatever the type flag, so a volume label can carry data too.
        tar += padded(e.content);
    }
    // misread_tars cuts exactly these 1024 bytes off again where an archive must go on.
    return tar + std::string(1024, '\0');
}

std::string make_tar_gz(const std::vector<TarEntry>& entries, TarFormat format, bool gzip) {
    // Names go into the headers as UTF-8 bytes: the writer converts them to this thread's locale.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const locale_t old = uselocale(utf8);
    archive* a = archive_write_new();
    switch (format) {
        case TarFormat::ustar:
            archive_write_set_format_ustar(a);
            break;
        case TarFormat::pax:
            archive_write_set_format_pax_restricted(a);
            break;
        case TarFormat::gnu:
            archive_write_set_format_gnutar(a);
            break;
    }
    std::size_t capacity = 1 << 16;
    // The memory writer does not grow its buffer, so the room is estimated first: 64 KiB, and for
    // each entry its content, its path and 2048 bytes for headers and padding. One entry of 100
    // bytes with a 10-byte path gives 65536 + 2158 = 67694.
    for (const TarEntry& e : entries) capacity += e.content.size() + e.path.size() + 2048;
    std::string buf(capacity, '\0');
    std::size_t used = 0;
    if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const TarEntry& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname_utf8(ae, e.path.c_str());
        archive_entry_set_perm(ae, 0644);
        const bool data = e.type == TarEntry::Type::file;
        switch (e.type) {
            case TarEntry::Type::file:
                archive_entry_set_filetype(ae, AE_IFREG);
                break;
            case TarEntry::Type::dir:
                archive_entry_set_filetype(ae, AE_IFDIR);
                break;
            case TarEntry::Type::symlink:
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_symlink(ae, e.link.c_str());
                break;
            // libarchive has no file type for a hard link: it is a regular file with a link target
            // set.
            case TarEntry::Type::hardlink:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_hardlink(ae, e.link.c_str());
                break;
        }
        // Only a regular file carries data; `content` given with a folder or a link is left out.
        archive_entry_set_size(ae, data ? static_cast<la_int64_t>(e.content.size()) : 0);
        if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (data) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    // The thread must leave the locale before it is freed.
    uselocale(old);
    freelocale(utf8);
    // Closing writes the end of the archive and counts it in `used`, so the buffer is cut only
    // after that.
    buf.resize(used);
    return gzip ? gzip_bytes(buf) : buf;
}

// The raw format writes the data of a single entry with no header around it, so the gzip filter
// alone shapes the output. A negative `level` leaves the filter's default in place.
std::string gzip_bytes(std::string_view bytes, int level) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    if (level >= 0) {
        archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
    }
    archive_write_set_format_raw(a);
    archive_write_set_bytes_in_last_block(a, 1);
    // Leaves room for data that does not compress: 8000 bytes get 8000 + 1000 + 4096 = 13096.
    std::string buf(bytes.size() + bytes.size() / 8 + 4096, '\0');
    std::size_t used = 0;
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    // The chain stops at the first step that fails, so the error read next belongs to that step.
    // Closing is part of it because the end of the gzip stream is written then.
    const bool ok =
        archive_write_open_memory(a, buf.data(), buf.size(), &used) == ARCHIVE_OK &&
        archive_write_header(a, e) == ARCHIVE_OK &&
        archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()) &&
        archive_write_close(a) == ARCHIVE_OK;
    // Copied into a string before archive_write_free, which frees the library's own text.
    const std::string error = ok ? "" : archive_error_string(a) != nullptr ? archive_error_string(a) : "gzip";
    archive_entry_free(e);
    archive_write_free(a);
    if (!ok) throw std::runtime_error(error);
    buf.resize(used);
    return buf;
}

// Only the header changes: the data stays as it was, so the size may claim far more than the tar
// holds.
void set_tar_size(std::string& tar, std::uint64_t size) {
    set_header_bytes(tar, 0, 124, base256(size));
}

// The bytes must stay within one block that starts on a multiple of 512: at offset 345 there is
// room for 167. The checksum comes out unsigned and right, so a signed or damaged one has to be
// set after this call.
void set_header_bytes(std::string& tar, std::size_t header, std::size_t at, std::string_view bytes) {
    if (header % 512 != 0 || at + bytes.size() > 512 || header + 512 > tar.size())
        throw std::runtime_error("no header block there");
    tar.replace(header + at, bytes.size(), bytes);
    set_tar_checksum(tar, header);
}

std::vector<MisreadTar> misread_tars() {
    // Entries' headers and data with no end of archive after them.
    const auto unended = [](const std::vector<RawTarEntry>& entries) {
        std::string tar = raw_tar(entries);
        // With the zeros left in, a reader would take them for the end of the archive and stop
        // before what is placed after them.
        tar.resize(tar.size() - 1024);
        return tar;
    };
    // What a header's data may hide.
    const std::string hidden = unended({{"layers/evil.toml", "evil = 1\n"}});
    std::string junk_octal_size = raw_tar({{"layers/a.toml", "a = 1\n"}});
    // Twelve bytes fill the whole field: eleven digits, then a letter where the NUL stood.
    set_header_bytes(junk_octal_size, 0, 124, "00000000005x");
    std::string slash_prefix = raw_tar({{"b.toml", "b = 1\n"}});
    set_header_bytes(slash_prefix, 0, 345, "layers/");
    // A PAX size before a Solaris ACL header of no data of its own: the ACL holds the entry after it.
    const std::string acl_size = pax_record("size", std::to_string(hidden.size()));
    // `hidden` is one header and one data block, 1024 bytes, so the record reads "13 size=1024".
    // The ACL header itself says 0: a reader that goes by that finds layers/evil.toml as the next
    // entry, while one that goes by the record skips it. The zeros at the end replace those cut
    // from the first part.
    const std::string acl_holding_an_entry = unended({{"layers/a.toml", "a = 1\n"}}) +
                                             header_block("PaxHeaders/acl", "", 'x', acl_size.size(), false) +
                                             padded(acl_size) + header_block("acl", "", 'A', 0, false) +
                                             hidden + std::string(1024, '\0');
    using Files = std::map<std::string, std::string>;
    // A case with an error expects a refusal, and one with an empty error expects exactly the
    // files listed. Where `hidden` is the content, a reader that takes the entry to have no data
    // goes on at the hidden header.
    std::vector<MisreadTar> tars = {
        {"regular-entry-named-like-a-folder",
         raw_tar({{"layers/a.toml", "a = 1\n"}, {"d/", hidden}}),
         {},
         "archive contains an invalid path \"d/\""},
        {"label-holding-an-entry",
         raw_tar({{"layers/a.toml", "a = 1\n"}, {"label", hidden, 'V'}, {"layers/z.toml", "z = 1\n"}}),
         Files{{"layers/a.toml", "a = 1\n"}, {"layers/z.toml", "z = 1\n"}}, ""},
        {"label-with-text-first",
         raw_tar({{"Backup of 2026-12-16", "the label's own words\n", 'V'}, {"layers/a.toml", "a = 1\n"}}),
         Files{{"layers/a.toml", "a = 1\n"}}, ""},
        {"acl-holding-an-entry", acl_holding_an_entry, Files{{"layers/a.toml", "a = 1\n"}}, ""},
        {"octal-size-with-junk", junk_octal_size, {}, "Damaged tar archive"},
        {"pax-size-with-junk",
         raw_tar({{"layers/a.toml", "a = 1\n", '0', NameForm::pax, {{"size", "3abc"}}}}),
         {},
         "Damaged tar archive"},
        {"prefix-ending-in-slash", slash_prefix, {}, "archive contains an invalid path \"layers//b.toml\""},
    };
    // A PAX path or GNU long name before a volume label or a Solaris ACL names that entry, not the
    // one after it.
    for (const auto& [type, what] : {std::pair{'V', "a-label"}, std::pair{'A', "an-acl"}}) {
        // Two types in two forms make four cases, from pax-path-of-a-label to gnu-name-of-an-acl.
        // A reader that carries the name over reports layers/pax.toml or layers/gnu.toml instead
        // of layers/own.toml.
        for (const auto& [form, name] : {std::pair{NameForm::pax, "pax"}, std::pair{NameForm::gnu, "gnu"}}) {
            tars.push_back({fmt::format("{}-{}-of-{}", name, form == NameForm::pax ? "path" : "name", what),
                            raw_tar({{fmt::format("layers/{}.toml", name), "", type, form, {}},
                                     {"layers/own.toml", "own = 1\n"}}),
                            Files{{"layers/own.toml", "own = 1\n"}}, ""});
        }
    }
    // Only a POSIX header (magic "ustar" and a NUL) has a prefix field: an old GNU header keeps its
    // access and change times there, and a header of any other magic is read by its name field alone.
    for (const auto& [name, magic] : {std::pair{"an-old-gnu", std::string_view("ustar  \0", 8)},
                                      std::pair{"another-ustar", std::string_view("ustar \0\0", 8)}}) {
        std::string tar = raw_tar({{"b.toml", "b = 1\n"}});
        // Eight bytes replace the magic and the version together; the rest stays as the POSIX
        // header had it.
        set_header_bytes(tar, 0, 257, magic);
        // The explicit length of 23 keeps the NUL between the two numbers, where a plain literal
        // would end. Read as a prefix, this would give 15137303100/b.toml.
        set_header_bytes(tar, 0, 345,
                         std::string_view("15137303100\0"
                                          "15137303100",
                                          23));
        tars.push_back({fmt::format("prefix-of-{}-header", name), tar, Files{{"b.toml", "b = 1\n"}}, ""});
    }
    // A POSIX header's prefix is part of its path whatever its version field holds, as GNU tar and
    // python's tarfile read it.
    for (const auto& [name, version] : {std::pair{"nul-nul", std::string_view("\0\0", 2)},
                                        std::pair{"blank-blank", std::string_view("  ", 2)},
                                        std::pair{"blank-nul", std::string_view(" \0", 2)}}) {
        std::string tar = raw_tar({{"b.toml", "b = 1\n"}});
        // The version is the two bytes after the six of the magic at 257.
        set_header_bytes(tar, 0, 263, version);
        set_header_bytes(tar, 0, 345, "a");
        tars.push_back({fmt::format("prefix-of-a-ustar-header-of-version-{}", name), tar,
                        Files{{"a/b.toml", "b = 1\n"}}, ""});
    }
    return tars;
}

std::string sparse_tar(const std::string& path, std::uint64_t real_size, std::size_t data) {
    // Starts from an ordinary GNU tar of one file and patches its first header in place. The path
    // must be short enough to need no long-name record, which would come first and be patched
    // instead.
    std::string tar = make_tar_gz({{path, std::string(data, 'x')}}, TarFormat::gnu, false);
    tar[156] = 'S';
    tar.replace(386, 12, fmt::format("{:011o}", 0) + '\0');     // the region's offset
    tar.replace(398, 12, fmt::format("{:011o}", data) + '\0');  // and its length
    // Base-256, because the real size may pass what eleven octal digits hold. The header's
    // ordinary size field still counts the `data` bytes that are stored.
    tar.replace(483, 12, base256(real_size));
    set_tar_checksum(tar, 0);
    return tar;
}

}  // namespace cv::testing
