/*
 * Builds the archives that the update tests unpack, through libarchive. The helper functions
 * describe single entries, and a Writer turns them, or a real folder tree, into a tar file. Calls
 * run from the constructor through add() or addTree() to close(); a failure is remembered in ok_
 * and reported at the end instead of being thrown.
 */
#pragma once

// Writes tar archives for the update tests: a folder as it is, plus crafted
// entries that no honest build would make (paths that climb, links, devices).

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace UpdateTestArchives {

// A file that cannot be opened gives the same empty string as an empty file, so callers cannot
// tell the two apart.
inline std::string readAll(const std::string& path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return bytes;
}

// The defaults describe an empty regular file; the helpers below change what their kind of entry
// needs.
struct Entry {
    std::string path;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data;
    std::string link;       // symbolic link target
    std::string hardlink;   // hard link target
    std::uint64_t zeros = 0; // that many zero bytes instead of data
};

inline void writeText(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed open is ignored here, so a test notices it through the missing file.
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

inline Entry file(std::string path, std::string data, mode_t perm = 0644)
{
    Entry entry;
    entry.path = std::move(path);
    entry.data = std::move(data);
    entry.perm = perm;
    return entry;
}
inline Entry folder(std::string path, mode_t perm = 0755)
{
    Entry entry;
    entry.path = std::move(path);
    entry.type = AE_IFDIR;
    entry.perm = perm;
    return entry;
}
inline Entry symlink(std::string path, std::string target)
{
    Entry entry;
    entry.path = std::move(path);
    entry.type = AE_IFLNK;
    entry.perm = 0777;
    entry.link = std::move(target);
    return entry;
}
// The type stays a regular file: it is the non-empty `hardlink` that makes add() write a link with
// no content of its own.
inline Entry hardlink(std::string path, std::string target)
{
    Entry entry;
    entry.path = std::move(path);
    entry.hardlink = std::move(target);
    return entry;
}
inline Entry device(std::string path)
{
    Entry entry;
    entry.path = std::move(path);
    entry.type = AE_IFCHR;
    entry.perm = 0666;
    return entry;
}
// Describes a large file by its length alone, so the test never holds its content in memory.
inline Entry zeros(std::string path, std::uint64_t count)
{
    Entry entry;
    entry.path = std::move(path);
    entry.zeros = count;
    return entry;
}

// Owns the libarchive handle, hence no copying. Entries must be added before close(), which frees
// the handle and clears it. Call close() and look at its result, because the last compressed bytes
// may be written only then.
class Writer final {
public:
    // `xz`: compressed with xz, else a plain tar.
    Writer(const std::string& path, bool xz = true) : archive_(archive_write_new())
    {
        archive_write_set_format_pax_restricted(archive_);
        if (xz) {
            archive_write_add_filter_xz(archive_);
            // The cases need an xz stream, not a small one; the default level
            // made building them take minutes under the sanitizers.
            archive_write_set_filter_option(archive_, "xz", "compression-level", "0");
        }
        // Sets the starting state; later steps can turn ok_ false but never true again.
        ok_ = archive_write_open_filename(archive_, path.c_str()) == ARCHIVE_OK;
    }
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool close()
    {
        // Makes a second call harmless, as the destructor calls close() again after an explicit
        // one.
        if (archive_) {
            // The library call stands before `&& ok_` so that it runs even when an earlier step
            // has failed.
            ok_ = archive_write_close(archive_) == ARCHIVE_OK && ok_;
            archive_write_free(archive_);
            archive_ = nullptr;
        }
        return ok_;
    }

    void add(const Entry& entry)
    {
        archive_entry* header = archive_entry_new();
        archive_entry_set_pathname(header, entry.path.c_str());
        archive_entry_set_filetype(header, entry.type);
        archive_entry_set_perm(header, entry.perm);
        // A fixed time keeps the archive independent of when the test runs.
        archive_entry_set_mtime(header, 1700000000, 0);
        if (!entry.link.empty()) archive_entry_set_symlink(header, entry.link.c_str());
        if (!entry.hardlink.empty()) archive_entry_set_hardlink(header, entry.hardlink.c_str());
        if (entry.type == AE_IFCHR) archive_entry_set_rdev(header, makedev(1, 3));
        // The header must announce exactly the bytes that follow. Folders, links and devices have
        // none, so their size is 0.
        const std::uint64_t size = entry.type == AE_IFREG && entry.hardlink.empty() ? entry.data.size() + entry.zeros : 0;
        archive_entry_set_size(header, static_cast<la_int64_t>(size));
        ok_ = archive_write_header(archive_, header) == ARCHIVE_OK && ok_;
        if (size) {
            if (!entry.data.empty()) archive_write_data(archive_, entry.data.data(), entry.data.size());
            const std::string block(1 << 16, '\0');
            // Writes the zeros in blocks of 65536 bytes: a count of 100000 becomes one piece of
            // 65536 and one of 34464.
            for (std::uint64_t left = entry.zeros; left > 0;) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                archive_write_data(archive_, block.data(), piece);
                left -= piece;
            }
        }
        archive_entry_free(header);
    }

    // `folder`/`name` and everything below it, as "name/...", in sorted order.
    void addTree(const std::string& folder, const std::string& name)
    {
        // The top folder is put in by hand, since the recursive iterator yields only what lies
        // below it.
        std::vector<std::filesystem::path> paths{std::filesystem::path(folder) / name};
        for (const auto& item : std::filesystem::recursive_directory_iterator(std::filesystem::path(folder) / name))
            paths.push_back(item.path());
        // Iteration order is unspecified. Sorting makes the result repeatable and puts a folder
        // before its contents, because a path sorts before the longer paths that begin with it.
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            struct stat info {};
            ::lstat(path.c_str(), &info);
            Entry entry;
            entry.path = std::filesystem::relative(path, folder).string();
            // Keeps the permission, set-id and sticky bits and drops the file type, which is set
            // separately.
            entry.perm = info.st_mode & 07777;
            if (S_ISDIR(info.st_mode)) {
                entry.type = AE_IFDIR;
            } else {
                entry.data = readAll(path);
            }
            add(entry);
        }
    }

    bool ok() const { return ok_; }

private:
    archive* archive_;
    bool ok_ = false;
};

} // namespace UpdateTestArchives
