/*
 * Unpacks a tar, plain or compressed with gzip or xz, from a file descriptor into a folder,
 * accepting only regular files and folders under one top-level name. A libarchive reader feeds a
 * libarchive disk writer: each header goes through the path, link, type and size checks and is
 * rewritten before the writer sees it, then its data blocks are copied across. The first refusal
 * ends the run with an Error. Entries written before that stay on the disk, as nothing here
 * removes them.
 */
#include "platform/UpdateArchive.h"

// The extraction alone, apart so that only its users link libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>

namespace UpdateArchive {

namespace {

// libarchive uses one handle type for reading and writing, so the deleter has to pick the free
// function that belongs to the handle.
struct ReadDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};

// The entry's path below the destination, or why it is refused.
std::expected<std::string, Error> entryPath(const char* raw, std::string_view topLevel, std::size_t maxPathBytes)
{
    // libarchive returns null when an entry has no name or the name cannot be converted.
    if (!raw) return std::unexpected(Error::notArchive);
    std::string_view path(raw);
    if (path.empty() || path.size() > maxPathBytes) return std::unexpected(Error::traversal);
    if (path.front() == '/') return std::unexpected(Error::absolutePath);
    // One leading "./" and one trailing slash are usual in tar names, so "./App/Contents/" becomes
    // "App/Contents". Only one of each is dropped: "././App" or "App//" still holds a "." or an
    // empty component, which the loop refuses, and so does a bare "./".
    if (path.starts_with("./")) path.remove_prefix(2);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return std::unexpected(Error::traversal);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The character after the prefix must be a slash, so that whole components are compared: for
    // the top level "App", both "App" and "App/x" pass, but "Apple/x" does not.
    if (path != topLevel && !(path.starts_with(topLevel) && path.size() > topLevel.size() && path[topLevel.size()] == '/'))
        return std::unexpected(Error::outsideBundle);
    return std::string(path);
}

} // namespace

std::expected<void, Error> extract(int fd, const std::string& destination, std::string_view topLevel,
                                   const Limits& limits)
{
    // libarchive reads from the current offset, which earlier reads of the same descriptor may
    // have moved. A descriptor that cannot seek, such as a pipe, ends here.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::unreadable);
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return std::unexpected(Error::io);
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) return std::unexpected(Error::notArchive);
    // Paths are written absolute below the canonical destination (libarchive
    // resolves relative paths against the working folder, which a program with
    // threads cannot change); the entry's own path was refused above when it
    // was absolute or climbed, and libarchive refuses to write through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                                                     | ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);

    std::uint64_t entries = 0;
    // Sum of the declared sizes of the finished entries; it stays at or below limits.maxBytes.
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int header = archive_read_next_header(reader.get(), &entry);
        if (header == ARCHIVE_EOF) break;
        // Warnings count as failures too, since only ARCHIVE_OK goes on.
        if (header != ARCHIVE_OK) return std::unexpected(Error::notArchive);
        if (++entries > limits.maxEntries) return std::unexpected(Error::tooManyEntries);
        auto path = entryPath(archive_entry_pathname(entry), topLevel, limits.maxPathBytes);
        if (!path) return std::unexpected(path.error());
        // A hard link in a tar can carry the type of a regular file, so links are recognised by
        // their target name before the type is looked at.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return std::unexpected(Error::link);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) return std::unexpected(Error::link);
        if (type != AE_IFREG && type != AE_IFDIR) return std::unexpected(Error::special);
        const la_int64_t declared = archive_entry_size(entry);
        // The subtraction cannot wrap because total passed this same check for each earlier entry.
        // With a limit of 100 and a total of 70, a size of 30 passes and 31 is refused.
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.maxBytes - total)
            return std::unexpected(Error::tooLarge);
        // Only the executable bit survives: no set-id, no sticky, no write for others.
        const bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
        // A file of mode 0700 becomes 0755 and one of 0600 becomes 0644; folders need the bit to
        // be entered. The umask still applies, as ARCHIVE_EXTRACT_PERM is not among the options.
        archive_entry_set_perm(entry, executable ? 0755 : 0644);
        archive_entry_set_uid(entry, ::geteuid());
        archive_entry_set_gid(entry, ::getegid());
        const std::string target = destination + "/" + *path;
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return std::unexpected(Error::io);
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return std::unexpected(Error::notArchive);
                // Sparse entries can place data past the declared size.
                if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared))
                    return std::unexpected(Error::tooLarge);
                // The block goes to its own offset, so gaps in a sparse file are left unwritten.
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return std::unexpected(Error::io);
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return std::unexpected(Error::io);
        total += static_cast<std::uint64_t>(declared);
    }
    // Folder times are set only at close, since adding files would change them again. Closing
    // here, rather than leaving it to the deleter, lets a failure reach the caller.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(Error::io);
    return {};
}

} // namespace UpdateArchive
